#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/name_tail_filter.h"

namespace jux {

// The quick test a line of a files list must pass to be handed on. It runs
// on the threads that read the lists, several at once, so it may only read
// data that stays unchanged during the scan.
using ListedLineTest = std::function<bool(std::string_view line)>;
// Takes a line that passed, with the name of the record listing it, on the
// calling thread; false stops the scan.
using ListedLineVisitor = std::function<bool(std::string_view line, const std::string& pkg)>;
// Makes the test for one reading thread, which that thread alone calls: a
// test may then keep state of its own (the directories it has looked up in
// the root, say). Called on the calling thread, before the readers start.
using ListedLineTestMaker = std::function<ListedLineTest()>;

// Reads the files lists of the records on up to eight threads (about one per
// 64 records, never more than the cores) and hands the lines that pass the
// test to visit on the calling thread, in the order of the records and each
// list's own order, exactly as one pass on one thread would. Only the lines
// that pass are copied, and the readers run at most a few stretches of
// records ahead of the visitor, so memory stays small whatever the database.
// Lists are read with the rules and limit of Database::files; a record
// without a readable list gives no lines, and so does a damaged record (see
// recordDamage). When damaged is given, the damaged records go there in
// record order: each whose list is no file of its own, and each damaged
// otherwise that has a line that passes the test (the others are never
// looked at closer, which would cost a call per record). A thread that cannot be started leaves its
// share to the others and to the calling thread.
Status scanListedLines(Database& database, const std::vector<std::string>& records,
                       const ListedLineTest& test, const ListedLineVisitor& visit,
                       std::vector<std::string>* damaged = nullptr);

// The same with a test of its own for each thread. With names, a line whose
// name the filter rules out is passed over before it is cleaned or tested.
Status scanListedLines(Database& database, const std::vector<std::string>& records,
                       const ListedLineTestMaker& makeTest, const ListedLineVisitor& visit,
                       std::vector<std::string>* damaged = nullptr,
                       const NameTailFilter* names = nullptr);

// The same over every installed record but except; fails only when the
// installed names cannot be read.
Status scanListedLines(Database& database, const std::string& except, const ListedLineTest& test,
                       const ListedLineVisitor& visit);

}  // namespace jux

/*
 * Tests a table-driven command line parser and the reverse step, rendering its items back into
 * text. Parsing sorts tokens into items, one per option character, each holding one group of
 * arguments per occurrence; item 0 collects what no row recognizes. Describe turns that state into
 * a short string that the parse tests compare along with error code and message. The rendering
 * tests feed the text to platform::SplitCommandLine, because what counts is that the arguments
 * survive the round trip.
 */
#include "qxvannic/CmdOptParser.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Shell.h"

namespace {

using Strings = std::vector<std::wstring>;

// The two numbers are the least and greatest argument counts of one occurrence. The row with
// character 0 ends the table, so new rows go before it, and row 0 must stay first.
const CCmdOptParser::OPT_DES kTable[] = {
    {L'h', L"help", 0, 0},  // row 0: "-", "--" and "/..." land here
    {L'f', L"file", 1, 2},
    {L'p', L"path", 0, 1},
    {L'n', L"name", 1, 1},
    {0, nullptr, 0, 0},
};

// The pointers in argv lead into the strings of args and last only for this call. An empty list
// gives a count of 0, which the parser reports as code 3.
void Parse(CCmdOptParser& parser, const Strings& args, wchar_t defOpt = L'p', bool skipProgram = true,
           const CCmdOptParser::OPT_DES* table = kTable) {
    std::vector<const wchar_t*> argv;
    for (const std::wstring& a : args) argv.push_back(a.c_str());
    parser.ParseCmd(static_cast<int>(argv.size()), argv.data(), table, defOpt, skipProgram);
}

// "f[a,b][c] p[x]": every item of the table's characters (and 0 as "?") with its groups.
std::wstring Describe(const CCmdOptParser& parser) {
    // The order of this list fixes the order of the output, whatever order the parser keeps. An
    // item under another character would go unnoticed, so extend the list together with kTable.
    std::wstring out;
    for (const wchar_t opt : {L'h', L'f', L'p', L'n', L'\0'}) {
        const CmdOptItem* item = parser.GetCmdOptItem(opt);
        if (item == nullptr) continue;
        if (!out.empty()) out += L' ';
        out += opt ? opt : L'?';
        // An occurrence without arguments still has a group and shows as "[]", so "h[][]" means
        // the option came twice.
        for (int i = 0; i < item->Count(); ++i) {
            out += L'[';
            const Strings& group = *item->GetArgItem(i);
            for (size_t j = 0; j < group.size(); ++j) out += (j ? L"," : L"") + group[j];
            out += L']';
        }
    }
    return out;
}

// The codes expected are 0 for success, 1 for a wrong number of arguments, 2 for an unrecognized
// token and 3 for nothing to parse.
struct ParseCase {
    const char* what;
    Strings args;
    wchar_t defOpt;
    bool skipProgram;
    int code;
    std::wstring items;
    std::wstring message;
};

// GoogleTest finds this by its name and prints the title of a failing case instead of the raw
// bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.what; }

class CmdOptParse : public testing::TestWithParam<ParseCase> {};

TEST_P(CmdOptParse, ClassifiesCollectsAndReports) {
    const ParseCase& c = GetParam();
    CCmdOptParser parser;
    Parse(parser, c.args, c.defOpt, c.skipProgram);
    EXPECT_EQ(parser.ErrorCode(), c.code);
    EXPECT_EQ(Describe(parser), c.items);
    EXPECT_EQ(parser.ErrorMsg(), c.message);
}

// Counts decide where a plain token goes: -f takes at most two, so after " a " and "b" the token
// "c" falls to the default option p. Errors of code 1 end the parse at once, which is why "-n y"
// after the bare -f is not collected. Test names may hold only letters, digits and underscores, so
// the cases are named by index and not by title.
INSTANTIATE_TEST_SUITE_P(
    Table, CmdOptParse,
    testing::Values(
        ParseCase{"plain tokens start a new occurrence once one is full",
                  {L"prog", L"x", L"y", L"z"}, L'p', true, 0, L"p[x][y][z]", L""},
        ParseCase{"program name that is an option token is parsed",
                  {L"-n", L"a", L"b"}, L'p', true, 0, L"p[b] n[a]", L""},
        ParseCase{"slash tokens, lone dash and lone double dash are row 0",
                  {L"/anything", L"-", L"--", L"/x:y"}, L'p', true, 0, L"h[][][][]", L""},
        ParseCase{"without skipProgram the first token is an argument",
                  {L"prog", L"-n", L"a"}, L'p', false, 0, L"p[prog] n[a]", L""},
        ParseCase{"extra letters after the short option are ignored",
                  {L"prog", L"-fxyz", L"v", L"--name", L"w"}, L'p', true, 0, L"f[v] n[w]", L""},
        ParseCase{"blank arguments are skipped and not counted; others keep their blanks",
                  {L"prog", L"-f", L"   ", L" a ", L"b", L"c"}, L'p', true, 0, L"f[ a ,b] p[c]", L""},
        ParseCase{"too few arguments before the next option",
                  {L"prog", L"-n", L"x", L"-f", L"-n", L"y"}, L'p', true, 1, L"n[x]",
                  L"--file requires at least 1 and at most 2 args, yours: 0"},
        ParseCase{"full names are case-sensitive; the rest up to the next option goes to item 0",
                  {L"prog", L"-n", L"x", L"--File", L"a", L"b", L"-n", L"c"}, L'p', true, 2, L"n[x] ?[--File,a,b]",
                  L"unrecognized option --File"},
        ParseCase{"unknown short option", {L"prog", L"-q"}, L'p', true, 2, L"?[-q]", L"unrecognized option -q"},
        ParseCase{"plain token when defOpt names no row",
                  {L"prog", L"x", L" y", L"-n", L"z"}, L'z', true, 2, L"?[x, y]", L"unrecognized option x"},
        ParseCase{"plain token the default row cannot take ends the parse",
                  {L"prog", L"-n", L"a", L"x", L"y"}, L'h', true, 1, L"n[a]",
                  L"--help requires at least 0 and at most 0 args, yours: 1"},
        ParseCase{"only the program name", {L"prog"}, L'p', true, 0, L"", L""},
        ParseCase{"no arguments at all", {}, L'p', true, 3, L"", L"no args were found"}),
    [](const testing::TestParamInfo<ParseCase>& info) { return "case" + std::to_string(info.index); });

// A null vector or table counts as nothing to parse, even with a count of 2. These constructors
// parse at once, without a ParseCmd call.
TEST(CmdOpt, MissingVectorOrTableAndEmptyTable) {
    const wchar_t* argv[] = {L"prog", L"-"};
    CCmdOptParser noArgv(2, nullptr, kTable, L'p', true);
    EXPECT_EQ(noArgv.ErrorCode(), 3);
    CCmdOptParser noTable(2, argv, nullptr, L'p', true);
    EXPECT_EQ(noTable.ErrorCode(), 3);
    EXPECT_EQ(noTable.ErrorMsg(), L"no args were found");

    const CCmdOptParser::OPT_DES empty[] = {{0, nullptr, 0, 0}};
    CCmdOptParser parser(2, argv, empty, L'p', true);
    EXPECT_EQ(parser.ErrorCode(), 2) << "a lone dash needs a row 0";
    EXPECT_EQ(Describe(parser), L"?[-]");
}

// The fixed part "unrecognized option --" takes 22 characters, so 105 of the 200 letters remain.
TEST(CmdOpt, ErrorMessageIsCutTo127Characters) {
    const std::wstring longName(200, L'x');
    CCmdOptParser parser;
    Parse(parser, {L"prog", L"--" + longName});
    EXPECT_EQ(parser.ErrorCode(), 2);
    EXPECT_EQ(parser.ErrorMsg(), (L"unrecognized option --" + longName).substr(0, 127));
}

// A second parse adds to the items of the first, so "-n b" becomes another group beside "a". Call
// Clear before reusing a parser, or old arguments and the old error mix with the new ones.
TEST(CmdOpt, ParsingTwiceAppendsAndKeepsTheFirstErrorUntilClear) {
    CCmdOptParser parser;
    Parse(parser, {L"prog", L"-n", L"a", L"-q"});
    Parse(parser, {L"prog", L"-n", L"b"});
    EXPECT_EQ(Describe(parser), L"n[a][b] ?[-q]");
    EXPECT_EQ(parser.ErrorCode(), 2) << "a clean parse leaves the earlier error";
    EXPECT_EQ(parser.ErrorMsg(), L"unrecognized option -q");
    parser.Clear();
    EXPECT_EQ(parser.ErrorCode(), 0);
    EXPECT_TRUE(parser.ErrorMsg().empty());
    EXPECT_EQ(Describe(parser), L"");
}

TEST(CmdOpt, FirstArgumentAccessAndAdding) {
    CCmdOptParser parser;
    std::wstring out = L"unchanged";
    EXPECT_EQ(parser.GetFirtArgItem(L'f'), nullptr);
    EXPECT_FALSE(parser.GetFirtArgStr(L'f', out));
    // The group is created with new and handed over; the test does not delete it. An empty group
    // makes the item exist without giving it a first argument.
    EXPECT_TRUE(parser.AddToCmd(L'f', new Strings()));
    EXPECT_FALSE(parser.GetFirtArgStr(L'f', out)) << "first group is empty";
    EXPECT_EQ(out, L"unchanged");

    // Both texts join the empty group added above instead of opening new ones. For n, which has no
    // item yet, the call creates item and group.
    EXPECT_TRUE(parser.AddToFirstArgItem(L'f', L"one"));
    EXPECT_TRUE(parser.AddToFirstArgItem(L'f', L"two"));
    EXPECT_TRUE(parser.AddToFirstArgItem(L'n', L"new"));
    EXPECT_EQ(Describe(parser), L"f[one,two] n[new]");
    EXPECT_TRUE(parser.GetFirtArgStr(L'f', out));
    EXPECT_EQ(out, L"one");

    const CmdOptItem* item = parser.GetCmdOptItem(L'f');
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->GetArgItem(-1), nullptr);
    // Only group 0 exists, so 1 is just past the end; indexes out of range give null.
    EXPECT_EQ(item->GetArgItem(1), nullptr);
}

struct RenderCase {
    wchar_t opt;
    Strings args;
    std::wstring rendered;
};

TEST(CmdOpt, RenderingQuotesAndEscapes) {
    // Blanks around an argument are trimmed and a pair of enclosing quotes is not doubled. A
    // backslash is doubled only before a quote: a\"b becomes a\\\"b and a final one is doubled
    // because the closing quote follows, while a\b stays as it is. Character 0 writes no switch
    // and no leading blank.
    const RenderCase cases[] = {
        {L'f', {L"a", L"b c"}, L" -f \"a\" \"b c\" "},
        {0, {L"x", L" y "}, L"\"x\" \"y\" "},
        {L'f', {L"\"q r\""}, L" -f \"q r\" "},
        {L'f', {L"   "}, L" -f \"\" "},
        {L'f', {}, L" -f "},
        {L'f', {L"say \"hi\""}, L" -f \"say \\\"hi\\\"\" "},
        {L'f', {L"C:\\dir\\"}, L" -f \"C:\\dir\\\\\" "},
        {L'f', {L"a\\\"b", L"a\\b"}, L" -f \"a\\\\\\\"b\" \"a\\b\" "},
        {L'f', {L"\""}, L" -f \"\\\"\" "},
        {L'f', {L"\"a\"b\""}, L" -f \"\\\"a\\\"b\\\"\" "},
    };
    for (const RenderCase& c : cases) {
        CmdOptItem item(c.opt);
        item.AddArgs(new Strings(c.args));
        std::wstring out;
        ASSERT_TRUE(item.GetCmdLineStr(out));
        EXPECT_EQ(out, c.rendered);
    }

    // Without any group there is nothing to render, and a single empty group under character 0 has
    // not even a switch to write. Both answer false and leave the output untouched.
    CmdOptItem empty(L'f');
    std::wstring out = L"unchanged";
    EXPECT_FALSE(empty.GetCmdLineStr(out));
    CmdOptItem blank(0);
    blank.AddArgs(new Strings());
    EXPECT_FALSE(blank.GetCmdLineStr(out));
    EXPECT_EQ(out, L"unchanged");
}

TEST(CmdOpt, RenderedLineReparsesIntoTheSameArguments) {
    // None of these has blanks at its ends or a full pair of enclosing quotes, since rendering
    // would trim or unwrap those and the comparison would fail.
    const Strings args = {L"plain", L"with blank", L"say \"hi\"", L"C:\\Program Files\\", L"a\\\\\"b",
                          L"\\\\server\\share", L"\"", L"", L"中文 路径"};
    CmdOptItem item(0);
    item.AddArgs(new Strings(args));
    std::wstring line;
    ASSERT_TRUE(item.GetCmdLineStr(line));
    EXPECT_EQ(platform::SplitCommandLine(line), args);
}

// In the given text the last backslash escapes the closing quote. Passed on unchanged, the quote
// would stay open and swallow "next".
TEST(CmdOpt, AlreadyQuotedArgumentEndingInBackslashKeepsTheNextArgumentApart) {
    CmdOptItem item(L'f');
    item.AddArgs(new Strings{L"\"C:\\dir\\\"", L"next"});
    std::wstring line;
    ASSERT_TRUE(item.GetCmdLineStr(line));
    EXPECT_EQ(platform::SplitCommandLine(line), (Strings{L"-f", L"C:\\dir\\", L"next"}));
}

TEST(CmdOpt, RenderingKeepsWellFormedQuotedArgumentsAndSplitsBackToTheSameArguments) {
    // An argument is kept as given only if its quotes close at its very end and it reads back as
    // one argument. In "C:\x\\" the two backslashes read as one and the quote closes; with three,
    // the last one escapes the quote, so the inner text is quoted anew and keeps all three.
    const struct {
        std::wstring arg;
        std::wstring splitsTo;  // what the rendered argument reads back as
        bool unchanged;         // rendered exactly as given
    } cases[] = {
        {L"\"C:\\x\\\\\"", L"C:\\x\\", true},
        {L"\"C:\\Program Files\\\\\"", L"C:\\Program Files\\", true},
        {L"\"q r\"", L"q r", true},
        {L"\"\"", L"", true},
        {L"\"say \\\"hi\\\"\"", L"say \"hi\"", true},
        {L"\"a\"b\"c\"", L"abc", true},
        {L"\"a\\\\\\\"b\"", L"a\\\"b", true},
        {L"\"C:\\dir\\\"", L"C:\\dir\\", false},  // closing quote escaped: its text is quoted anew
        {L"\"C:\\x\\\\\\\"", L"C:\\x\\\\\\", false},
        {L"\"a\"b\"", L"\"a\"b\"", false},        // leaves a quote open: taken as text
        {L"\"a\" \"b\"", L"\"a\" \"b\"", false},  // two arguments: taken as text
        {L"\"", L"\"", false},
        {L"C:\\x\\", L"C:\\x\\", false},
        {L"  a b  ", L"a b", false},
    };
    for (const auto& c : cases) {
        CmdOptItem item(L'f');
        // The second argument is there to expose an open quote, which would run into it.
        item.AddArgs(new Strings{c.arg, L"next"});
        std::wstring line;
        ASSERT_TRUE(item.GetCmdLineStr(line));
        EXPECT_EQ(platform::SplitCommandLine(line), (Strings{L"-f", c.splitsTo, L"next"})) << line;
        if (c.unchanged) {
            EXPECT_EQ(line, L" -f " + c.arg + L" \"next\" ");
        }
    }
}

// A null group is refused without side effects: no item appears for f, and n still has its one
// group. AddArgs returns no answer here, so Count shows that the null was ignored.
TEST(CmdOpt, NullGroupsAreRefused) {
    CCmdOptParser parser;
    EXPECT_FALSE(parser.AddToCmd(L'f', nullptr));
    EXPECT_EQ(parser.GetCmdOptItem(L'f'), nullptr);
    ASSERT_TRUE(parser.AddToCmd(L'n', new Strings{L"a"}));
    EXPECT_FALSE(parser.AddToCmd(L'n', nullptr));
    parser.GetCmdOptItem(L'n')->AddArgs(nullptr);
    EXPECT_EQ(parser.GetCmdOptItem(L'n')->Count(), 1);
    std::wstring out;
    ASSERT_TRUE(parser.GetAllCmdLineStr(out));
    EXPECT_EQ(out, L" -n \"a\" ");
}

TEST(CmdOpt, AllItemsRenderInItemOrder) {
    CCmdOptParser parser;
    std::wstring out = L"unchanged";
    EXPECT_FALSE(parser.GetAllCmdLineStr(out));
    EXPECT_EQ(out, L"unchanged");
    // The plain x goes to p and stands between the two -n options, yet both groups of n are
    // rendered together. Each group repeats the switch with a blank on either side, hence the
    // double blanks in the result.
    Parse(parser, {L"prog", L"-n", L"a", L"x", L"-n", L"b"});
    ASSERT_TRUE(parser.GetAllCmdLineStr(out));
    EXPECT_EQ(out, L" -n \"a\"  -n \"b\"  -p \"x\" ");
}

}  // namespace

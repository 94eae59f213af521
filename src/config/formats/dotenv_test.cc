#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "config/formats/formats.h"
#include "config/formats/formats_test_util.h"

namespace vorrel::config {
namespace {

using testing::Case;
using testing::Dump;
using testing::ErrorCase;
using testing::MapEnv;
using testing::RunCases;

// The environment the rows see.
const EnvLookup kEnv = MapEnv({
    {"HOME", "/h"},
    {"A", "from-env"},
    {"EMPTY", ""},
});

Result<Table> parse(const std::string& text) { return ParseDotenv(text, kEnv); }

TEST(ParseDotenv, ReadsAssignments) {
  static const Case kCases[] = {
      {"separators", "A=1\nB = 2\nC: 3\nD\t=\t4\n", R"({A: "1", B: "2", C: "3", D: "4"})"},
      {"names with dots, digits and lower case", "tls.ca=x\n1x_y.Z=2\n",
       R"({1x_y.Z: "2", tls.ca: "x"})"},
      {"export", "export A=1\n  export\tB=2\n", R"({A: "1", B: "2"})"},
      {"a variable named export", "export=1\nexport = 2\nexport export=3\n", R"({export: "3"})"},
      {"empty lines and comments", "\n   \n# c\n  # c\nA=1\n", R"({A: "1"})"},
      {"trailing comment", "A=1 # c\nB=2#c\nC=\"3\" # c\nD='4'#c\n",
       R"({A: "1", B: "2", C: "3", D: "4"})"},
      {"unquoted value trimmed", "A =   x  y   \n", R"({A: "x  y"})"},
      {"unquoted backslashes stay", "A=C:\\dir\\n\n", R"({A: "C:\\dir\\n"})"},
      {"unquoted quotes inside stay", "A=it's \"x\"\n", R"({A: "it's \"x\""})"},
      {"empty values", "A=\nB= # c\nC=''\nD=\"\"\nE:  \n", R"({A: "", B: "", C: "", D: "", E: ""})"},
      {"# inside quotes", "A=\"x # y\" # c\nB='x # y'\n", R"({A: "x # y", B: "x # y"})"},
      {"single quotes are literal", "A='$HOME \\n \\\\ \"'\n", R"({A: "$HOME \\n \\\\ \""})"},
      {"blanks inside quotes stay", "A=\"  x  \"\nB='  y  '\n", R"({A: "  x  ", B: "  y  "})"},
      {"double-quote escapes", "A=\"a\\nb\\rc\\td\\\"e\\\\f\\'g\"\n",
       R"({A: "a\nb\rctd\"e\\f'g"})"},
      {"multi-line double quotes", "A=\"l1\nl2\"\nB=2\n", R"({A: "l1\nl2", B: "2"})"},
      {"multi-line single quotes", "A='l1\r\nl2'\nB=2\n", R"({A: "l1\nl2", B: "2"})"},
      {"later assignment wins", "A=1\nA=2\n", R"({A: "2"})"},
      {"CRLF line ends", "A=1\r\nB=\"x\"\r\nC='y' # c\r\n", R"({A: "1", B: "x", C: "y"})"},
      {"byte-order mark", "\xEF\xBB\xBF" "A=1\n", R"({A: "1"})"},
      {"no final line break", "A=1", R"({A: "1"})"},
      {"empty text", "", "{}"},
  };
  RunCases(kCases, parse);
}

TEST(ParseDotenv, ExpandsReferences) {
  static const Case kCases[] = {
      {"both forms", "X=1\nA=$X-${X}\n", R"({A: "1-1", X: "1"})"},
      {"earlier value at the time of the line", "X=1\nA=$X\nX=2\nB=${X}\n",
       R"({A: "1", B: "2", X: "2"})"},
      {"a later line is not seen", "B=$X\nX=1\n", R"({B: "", X: "1"})"},
      {"file before environment", "A=file\nB=$A\n", R"({A: "file", B: "file"})"},
      {"environment", "B=$HOME/x\nC=\"${HOME}\"\n", R"({B: "/h/x", C: "/h"})"},
      {"own name reads the environment", "HOME=$HOME:/x\n", R"({HOME: "/h:/x"})"},
      {"unset and empty are empty", "B=[$NOPE][${EMPTY}]\n", R"({B: "[][]"})"},
      {"longest name", "X=1\nB=$XY-${X}Y\n", R"({B: "-1Y", X: "1"})"},
      {"names end at a dot or lower case", "X=1\nB=$X.y-$Xy\n", R"({B: "1.y-1y", X: "1"})"},
      {"lower-case names are no references", "B=$home ${home}\n", R"({B: "$home ${home}"})"},
      {"lone and unclosed dollars stay", "B=$ $- ${X \"\nC=\"${\"\n", R"({B: "$ $- ${X \"", C: "${"})"},
      {"backslash keeps the reference", "X=1\nA=\"\\$X\"\nB=\\${X}\nC=\\\\$X\n",
       R"({A: "$X", B: "${X}", C: "\\$X", X: "1"})"},
      {"escaped backslash in double quotes then a reference", "X=1\nA=\"\\\\$X\"\n",
       R"({A: "\\1", X: "1"})"},
      {"no expansion in single quotes", "X=1\nA='$X ${X}'\n", R"({A: "$X ${X}", X: "1"})"},
      {"dotted names cannot be referenced", "a.b=1\nB=${a.b}\n", R"({B: "${a.b}", a.b: "1"})"},
      {"expanded text is not expanded again", "X=\\$Y\nY=2\nA=$X\n",
       R"({A: "$Y", X: "$Y", Y: "2"})"},
  };
  RunCases(kCases, parse);
}

TEST(ParseDotenv, RejectsOtherLines) {
  static const ErrorCase kCases[] = {
      {"name alone", "A=1\n\nB\n", "dotenv: line 3: expected \"=\" or \": \" after \"B\""},
      {"colon without a blank", "A:1\n", "dotenv: line 1: expected \"=\" or \": \" after \"A\""},
      {"colon at the end of the line", "A:\n", "dotenv: line 1: expected \"=\" or \": \" after \"A\""},
      {"export without assignment", "export A\n",
       "dotenv: line 1: expected \"=\" or \": \" after \"A\""},
      {"bad name", "-A=1\n", "dotenv: line 1: expected a variable name"},
      {"blank in a name", "A B=1\n", "dotenv: line 1: expected \"=\" or \": \" after \"A\""},
      {"text after a quoted value", "A=\"x\" y\n",
       "dotenv: line 1: unexpected text after the quoted value of \"A\""},
      {"unterminated double quote", "A=1\nB=\"x\nC=2\n",
       "dotenv: line 2: unterminated double-quoted value"},
      {"unterminated single quote", "A='x", "dotenv: line 1: unterminated single-quoted value"},
      {"escaped closing quote", "A=\"x\\\"\n", "dotenv: line 1: unterminated double-quoted value"},
      {"line count after a multi-line value", "A=\"x\ny\"\nB\n",
       "dotenv: line 3: expected \"=\" or \": \" after \"B\""},
      {"a fault at the end rejects everything", "PORT=1\nTLS.CA=x\n!\n",
       "dotenv: line 3: expected a variable name"},
      {"doubling on every line", [] {
         std::string text = "A0=xxxxxxxx\n";
         for (int i = 1; i <= 40; ++i) {
           const std::string prev = "$A" + std::to_string(i - 1);
           text += "A" + std::to_string(i) + "=" + prev + prev + "\n";
         }
         return text;
       }(),
       "dotenv: line 19: value of \"A18\" grows too long through references"},
  };
  RunCases(kCases, parse);
}

}  // namespace
}  // namespace vorrel::config

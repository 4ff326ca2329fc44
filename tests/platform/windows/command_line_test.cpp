/*
 * Checks build_command_line, which appends one argument to a quoted program path. Each case
 * compares the exact text with the expected encoding, then splits the result with
 * CommandLineToArgvW to confirm it reads back as the path and that one argument unchanged.
 */
#include "platform/windows/command_line.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/windows/windows.hpp"

// shellapi.h needs <windows.h> first.
#include <shellapi.h>

namespace morvane::platform {
namespace {

/// The program path used for every case: quoted, with a space, as a core might be installed.
constexpr std::wstring_view CORE_PATH = L"C:\\Program Files\\Core\\core.exe";

// CommandLineToArgvW returns one block that is freed with LocalFree, which this deleter applies
// when the unique_ptr ends.
struct LocalFreeDeleter {
  void operator()(LPWSTR* argv) const noexcept { ::LocalFree(argv); }
};

/// How CommandLineToArgvW (the rules the C runtime also follows) splits `command_line`.
std::vector<std::wstring> split(const std::wstring& command_line) {
  int argc = 0;
  const std::unique_ptr<LPWSTR, LocalFreeDeleter> argv(::CommandLineToArgvW(command_line.c_str(), &argc));
  // A null result means the split failed; the empty vector returned then also fails the size check
  // of the test.
  if (!argv) {
    ADD_FAILURE() << "CommandLineToArgvW failed: " << ::GetLastError();
    return {};
  }
  // argv points to argc wide strings, each copied into the vector.
  return std::vector<std::wstring>(argv.get(), argv.get() + argc);
}

struct EncodingCase {
  const char* name;
  std::wstring argument;
  std::wstring encoded;  // the exact text after the program name and one space
};

class CommandLineTest : public testing::TestWithParam<EncodingCase> {};

TEST_P(CommandLineTest, ReadsBackAsExactlyTheOneArgument) {
  const EncodingCase& test = GetParam();
  const std::wstring command_line = build_command_line(CORE_PATH, test.argument);
  // The path is always wrapped in quotes and followed by one space, so test.encoded must be
  // exactly the rest.
  EXPECT_EQ(command_line, L"\"" + std::wstring(CORE_PATH) + L"\" " + test.encoded);
  const std::vector<std::wstring> argv = split(command_line);
  ASSERT_EQ(argv.size(), 2u);
  EXPECT_EQ(argv[0], CORE_PATH);
  EXPECT_EQ(argv[1], test.argument);
}

// Backslashes stay literal unless they precede a quote: n of them before a quote become 2n+1 and
// then the quote, so two backslashes and a quote give five and a quote. In a quoted argument a
// trailing run is doubled so the closing quote stays unescaped, while an unquoted trailing
// backslash stays single.
INSTANTIATE_TEST_SUITE_P(
    HardArguments, CommandLineTest,
    testing::Values(EncodingCase{"Empty", L"", L"\"\""}, EncodingCase{"Plain", L"--flag", L"--flag"},
                    EncodingCase{"Space", L"-f C:\\My Files\\x.cfg", L"\"-f C:\\My Files\\x.cfg\""},
                    EncodingCase{"Tab", L"a\tb", L"\"a\tb\""}, EncodingCase{"OnlySpaces", L"   ", L"\"   \""},
                    EncodingCase{"Quote", L"a\"b", L"a\\\"b"}, EncodingCase{"QuoteAlone", L"\"", L"\\\""},
                    EncodingCase{"QuoteWithSpace", L"say \"hi\"", L"\"say \\\"hi\\\"\""},
                    EncodingCase{"BackslashesBeforeQuote", L"a\\\\\"b", L"a\\\\\\\\\\\"b"},
                    EncodingCase{"BackslashesInside", L"C:\\a\\\\b", L"C:\\a\\\\b"},
                    EncodingCase{"TrailingBackslashUnquoted", L"C:\\dir\\", L"C:\\dir\\"},
                    EncodingCase{"TrailingBackslashQuoted", L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
                    EncodingCase{"TrailingBackslashRunQuoted", L"a b\\\\\\", L"\"a b\\\\\\\\\\\\\""},
                    EncodingCase{"BackslashQuoteAtEndQuoted", L"a b\\\"", L"\"a b\\\\\\\"\""},
                    EncodingCase{"NonAscii", L"\u00e9t\u00e9 \u65e5\u672c \U0001F600",
                                 L"\"\u00e9t\u00e9 \u65e5\u672c \U0001F600\""}),
    [](const testing::TestParamInfo<EncodingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvane::platform

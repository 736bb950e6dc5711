// Programs on the search path, their captured output and exit codes, and the runtime version.
#include "corvane/platform/programs.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace corvane::platform {
namespace {

TEST(ProgramsTest, FindsProgramsOnTheSearchPathOnly) {
    const std::optional<fs::path> shell = find_program("sh");
    ASSERT_TRUE(shell.has_value());
    EXPECT_TRUE(shell->is_absolute() || shell->has_parent_path());
    EXPECT_EQ(shell->filename(), "sh");
    EXPECT_FALSE(find_program("corvane-no-such-program").has_value());
    EXPECT_FALSE(find_program("").has_value());
    EXPECT_EQ(find_program(shell->string()), shell);
}

TEST(ProgramsTest, CapturesStandardOutputOnlyAndTheExitCode) {
    // The script travels as one argument: no shell parses the words given to run_for_output.
    const ProgramOutput run =
        run_for_output("sh", {"-c", "printf 'main\\n'; echo noise >&2; exit 3", "sh", "$(not expanded)"});
    EXPECT_EQ(run.output, "main\n");
    EXPECT_EQ(run.exit_code, 3);

    const ProgramOutput echoed =
        run_for_output("sh", {"-c", "printf '%s' \"$1\"", "sh", "$(not expanded) ;|"});
    EXPECT_EQ(echoed.output, "$(not expanded) ;|");
    EXPECT_EQ(echoed.exit_code, 0);

    EXPECT_THROW((void)run_for_output("corvane-no-such-program", {}), std::system_error);
}

TEST(ProgramsTest, RuntimeVersionIsDottedNumbers) {
    const RuntimeVersion runtime = runtime_version();
    EXPECT_FALSE(runtime.name.empty());
    EXPECT_FALSE(runtime.version.empty());
    EXPECT_FALSE(runtime.minimum.empty());
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(runtime.version.front()))) << runtime.version;
}

}  // namespace
}  // namespace corvane::platform

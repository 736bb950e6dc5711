// Atomic replacement: the temporary sibling never outlives the write, and a failed write keeps the old file.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <stdexcept>

#include "corvane/atomic_file.hpp"

namespace corvane {
namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random number in the name keeps test processes that run at the same time out of each
        // other's folder, which matters because TearDown removes the whole tree.
        dir_ = fs::temp_directory_path() / ("corvane-atomic-" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndRemovesTheTemporary) {
    // Nothing here creates "sub", so the first write succeeds only if write_atomically makes
    // missing parent folders itself.
    const fs::path target = dir_ / "sub" / "state.json";
    write_atomically(target, "first", ".new");
    // The explicit length keeps the NUL byte: six letters, NUL and "x" make 8 bytes. Built without
    // it, the string would end at "second" and the check could not show that binary content
    // survives.
    write_atomically(target, std::string("second\0x", 8), ".new");
    EXPECT_EQ(read_file_bytes(target), std::string("second\0x", 8));
    EXPECT_FALSE(fs::exists(dir_ / "sub" / "state.json.new"));

    // The hook sees the temporary before any content reaches it.
    std::string seen;
    AtomicWriteOptions options;
    // Reading the temporary inside the hook proves that it already exists under its final name
    // plus the suffix. Its content is still empty, so the recorded text ends at the colon.
    options.prepare = [&](const fs::path& temp) {
        seen = temp.filename().string() + ":" + read_file_bytes(temp);
    };
    write_atomically(target, "third", ".tmp", options);
    EXPECT_EQ(seen, "state.json.tmp:");
    EXPECT_EQ(read_file_bytes(target), "third");
}

TEST_F(AtomicFileTest, FailuresKeepThePreviousFileAndLeaveNoTemporary) {
    const fs::path target = dir_ / "config.toml";
    write_atomically(target, "old", ".tmp");

    AtomicWriteOptions failing;
    // The hook runs once the temporary exists, so throwing from it tests the cleanup as well as
    // the untouched target.
    failing.prepare = [](const fs::path&) { throw std::runtime_error("refused"); };
    EXPECT_THROW(write_atomically(target, "new", ".tmp", failing), std::runtime_error);
    EXPECT_EQ(read_file_bytes(target), "old");
    EXPECT_FALSE(fs::exists(dir_ / "config.toml.tmp"));

    // A non-empty folder cannot be replaced by a file: the rename fails with the system's error.
    const fs::path folder = dir_ / "taken";
    fs::create_directories(folder / "inside");
    EXPECT_THROW(write_atomically(folder, "x", ".tmp"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    EXPECT_FALSE(fs::exists(dir_ / "taken.tmp"));
}

TEST_F(AtomicFileTest, ReadingReportsTheOperatingSystemError) {
    const auto code_of = [](const fs::path& path) {
        try {
            (void)read_file_bytes(path);
        } catch (const fs::filesystem_error& e) {
            return e.code();
        }
        // Reached when the read throws nothing. A default error_code means success and equals
        // neither expected condition, so a silent read fails the test.
        return std::error_code();
    };
    EXPECT_EQ(code_of(dir_ / "missing"), std::errc::no_such_file_or_directory);
    // POSIX systems can open a folder for reading and report the error only at the first read, so
    // a check of the open alone would not be enough here.
    EXPECT_EQ(code_of(dir_), std::errc::is_a_directory);
}

}  // namespace
}  // namespace corvane

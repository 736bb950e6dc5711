// The self-check's toolkit probes as the doctor command wires them, on a machine without a display.
#include "corvane/gui/doctor_probes.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_folder.hpp"

namespace corvane {
namespace {

// Removes a variable for the test and puts it back afterwards.
class UnsetVariable {
public:
    // The order matters: the text getenv points to may go away once the variable is removed, so it
    // is copied into saved_ first. A variable set to an empty string is still saved, which keeps
    // it distinct from one that was not set.
    explicit UnsetVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = value;
        ::unsetenv(name);
    }
    ~UnsetVariable() {
        // With nothing saved, the variable was absent before the test and stays absent.
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
    }
    UnsetVariable(const UnsetVariable&) = delete;
    UnsetVariable& operator=(const UnsetVariable&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used below
    // do.
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(DoctorProbesTest, HeadlessMachineHasNoTrayAndTheOtherProbesWork) {
    const UnsetVariable display("DISPLAY");
    const UnsetVariable wayland("WAYLAND_DISPLAY");
    EXPECT_FALSE(probe_tray_abilities().menu);

    testing::TempFolder folder;
    const DoctorProbes probes = configurator_doctor_probes(ProjectPaths::from_root(folder.path()));
    const TrayAbilities tray = probes.tray();
    EXPECT_FALSE(tray.menu);
    EXPECT_FALSE(tray.default_action);

    const auto matrix = probes.qr_matrix(QR_PROBE_PAYLOAD);
    // This check has to be fatal, because front() below is undefined on an empty matrix.
    ASSERT_FALSE(matrix.empty());
    EXPECT_EQ(matrix.size(), matrix.front().size());
    const StatusIconProbe icon = probes.status_icon();
    EXPECT_EQ(icon.width, 64);
    EXPECT_EQ(icon.height, 64);
    EXPECT_TRUE(icon.rgba);

    std::vector<std::string> names;
    for (const auto& dependency : probes.dependencies) names.push_back(dependency.name);
    EXPECT_EQ(names, (std::vector<std::string>{"TDLib", "OpenSSL", "tzdata", "libqrencode", "Qt",
                                               "QSystemTrayIcon"}));
    // Starts at 1, so the first entry, TDLib, is not asked for its version. The index also picks
    // the matching entry in names, which was filled in the same order.
    for (std::size_t i = 1; i < probes.dependencies.size(); ++i) {
        const auto version = probes.dependencies[i].version();
        ASSERT_TRUE(version.has_value()) << names[i];
        EXPECT_FALSE(version->empty()) << names[i];
    }
}

}  // namespace
}  // namespace corvane

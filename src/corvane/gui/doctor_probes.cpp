// The self-check's toolkit probes, on libqrencode, QImage and QSystemTrayIcon.
#include "corvane/gui/doctor_probes.hpp"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QtGlobal>

#include <cstdlib>
#include <iterator>
#include <string>

#include "corvane/gui/icons.hpp"
#include "corvane/gui/qr_view.hpp"
#include "corvane/platform/platform.hpp"

namespace corvane {

namespace {

#if !defined(_WIN32)
// The platform plugins to try: a display that the environment names but that cannot be reached makes Qt
// abort, so the offscreen plugin, which has no tray, always comes last.
std::string _platform_list() {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    std::string list = chosen && *chosen ? chosen : (std::getenv("WAYLAND_DISPLAY") ? "wayland;xcb" : "xcb");
    return list + ";offscreen";
}
#endif

bool _tray_available() {
    if (QCoreApplication::instance() != nullptr) return QSystemTrayIcon::isSystemTrayAvailable();
    // The tray query needs an application object; the doctor command has none, so it makes a short-lived one.
    char name[] = "Corvane";
#if defined(_WIN32)
    char* argv[] = {name, nullptr};
#else
    char option[] = "-platform";
    std::string platforms = _platform_list();
    char* argv[] = {name, option, platforms.data(), nullptr};
#endif
    int argc = static_cast<int>(std::size(argv)) - 1;
    const QApplication application(argc, argv);
    return QSystemTrayIcon::isSystemTrayAvailable();
}

}  // namespace

TrayAbilities probe_tray_abilities() {
    if (!platform::has_graphical_display()) return {};
    // Qt gives every tray icon a context menu and an activation signal wherever a tray exists.
    const bool available = _tray_available();
    return {available, available};
}

DoctorProbes configurator_doctor_probes(const ProjectPaths& paths) {
    DoctorProbes probes;
    probes.qr_matrix = [](std::string_view payload) { return make_qr_matrix(payload); };
    probes.status_icon = [] {
        const QImage icon = create_status_icon(RUNNING_COLOR);
        return StatusIconProbe{icon.width(), icon.height(), icon.format() == QImage::Format_RGBA8888};
    };
    probes.tray = probe_tray_abilities;
    probes.dependencies = engine_dependency_probes(paths);
    probes.dependencies.push_back({"libqrencode", []() -> std::optional<std::string> {
                                       std::string version = qr_encoder_version();
                                       if (version.empty()) return std::nullopt;
                                       return version;
                                   }});
    probes.dependencies.push_back(
        {"Qt", []() -> std::optional<std::string> { return std::string(qVersion()); }});
    // The tray facility is Qt Widgets' QSystemTrayIcon, part of the Qt that runs here.
    probes.dependencies.push_back(
        {"QSystemTrayIcon", []() -> std::optional<std::string> { return std::string(qVersion()); }});
    return probes;
}

}  // namespace corvane

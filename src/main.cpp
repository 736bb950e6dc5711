// Process entry: finds the edition and project root, runs the windowed-entry steps for the installed
// edition and dispatches the command word to its handler.
#include <exception>
#include <iostream>

#include "corvane/cli.hpp"
#include "corvane/gateway/tdlib_gateway.hpp"
#include "corvane/gui/doctor_probes.hpp"
#include "corvane/platform/platform.hpp"
#include "corvane/search_ipc_server.hpp"
#include "corvane/service.hpp"

int main(int argc, char** argv) {
    using namespace corvane;
    try {
        const std::vector<std::string> args = platform::command_line_arguments(argc, argv);
        const ProgramLocation location = locate_program(platform::executable_path());
        // One line per command; each later piece of work replaces its placeholder here.
        const CommandTable commands{
            {"gui", needs_display(unavailable_command("配置器尚未包含在此版本中，暂时无法打开。", std::cerr),
                                  std::cerr, platform::has_graphical_display)},
            {"service",
             [](const ProjectPaths& paths) {
                 return run_downloader_service(paths, telegram_client_factory(), make_search_ipc_server);
             }},
            {"doctor",
             [](const ProjectPaths& paths) {
                 return run_doctor_command(paths, telegram_client_factory(), configurator_doctor_probes(paths),
                                           std::cout);
             }},
        };
        const auto run = [&] { return run_main(args, location.root, commands, std::cout, std::cerr); };
        if (location.edition == Edition::INSTALLED) return run_windowed_entry(args, location.root, run);
        return run();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

// Versions of the runtime components the engine itself loads: TDLib, OpenSSL and the tz database.
#include <date/tz.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

#include "corvane/diagnostics.hpp"
#include "corvane/gateway/td_json.hpp"
#include "corvane/platform/platform.hpp"

namespace corvane {

namespace {

// The library reads the version only from a "+VERSION" file, which Debian's tzdata lacks; its compiled
// zone text starts with "# version 2025b".
std::string _tzdata_version(std::string version) {
#if !defined(_WIN32)
    if (version.empty() || version == "unknown") {
        const char* folder = std::getenv("TZDIR");
        std::ifstream text(fs::path(folder && *folder ? folder : "/usr/share/zoneinfo") / "tzdata.zi");
        std::string line;
        constexpr std::string_view PREFIX = "# version ";
        if (std::getline(text, line) && line.starts_with(PREFIX)) return line.substr(PREFIX.size());
    }
#endif
    return version;
}

}  // namespace

DependencyProbe tdlib_dependency_probe(std::vector<fs::path> candidates) {
    return {"TDLib", [candidates = std::move(candidates)]() -> std::optional<std::string> {
                std::optional<fs::path> library;
                for (const auto& candidate : candidates) {
                    std::error_code error;
                    if (fs::is_regular_file(candidate, error)) {
                        library = candidate;
                        break;
                    }
                }
                if (!library) return std::nullopt;
                // A library that is there but does not load is a broken install, reported with its own text.
                const auto runtime = TdRuntime::acquire(*library, {});
                return runtime->version();
            }};
}

std::vector<DependencyProbe> engine_dependency_probes(const ProjectPaths& paths) {
    std::vector<DependencyProbe> probes;
    probes.push_back(
        tdlib_dependency_probe(_tdjson_candidates(platform::executable_path().parent_path(), paths.root)));
    probes.push_back({"OpenSSL", []() -> std::optional<std::string> {
                          const char* text = OpenSSL_version(OPENSSL_VERSION_STRING);
                          if (text == nullptr) return std::nullopt;
                          return std::string(text);
                      }});
    probes.push_back({"tzdata", []() -> std::optional<std::string> {
                          try {
                              return _tzdata_version(date::get_tzdb().version);
                          } catch (const std::exception&) {
                              return std::nullopt;  // no time-zone database on this machine
                          }
                      }});
    return probes;
}

}  // namespace corvane

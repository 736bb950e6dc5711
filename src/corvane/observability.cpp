// Log set-up, secret masking and error descriptions.
#include "corvane/observability.hpp"

#include <algorithm>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#endif

#include "corvane/log_sink.hpp"

namespace corvane {
namespace {

// Sets up the logger around one rotating sink, masks secrets in text and turns an exception with
// its nested causes into readable lines. configure_logging hands the secrets to a filter that the
// sink owns. log_exception joins the message and the text of describe_error into a single record,
// so both take the same way through the sink. Type names are demangled where the C++ ABI header
// exists and stay as the compiler gives them elsewhere.
std::string _type_name(const std::type_info& type) {
    std::string name = type.name();
#if __has_include(<cxxabi.h>)
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    if (status == 0 && demangled) name = demangled.get();
#endif
    // std::throw_with_nested wraps the thrown type; the reader wants the type the code threw.
    constexpr std::string_view WRAPPER = "std::_Nested_exception<";
    if (name.starts_with(WRAPPER) && name.ends_with('>'))
        name = name.substr(WRAPPER.size(), name.size() - WRAPPER.size() - 1);
    return name;
}

// Rethrows the pointer to reach the error's dynamic type and text, then calls itself for the
// nested cause. Something not derived from std::exception ends the chain.
void _describe(const std::exception_ptr& error, std::string& out, int depth) {
    if (depth > 0) out += "\ncaused by ";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        out += _type_name(typeid(e));
        out += ": ";
        out += e.what();
        try {
            // Throws the stored cause, which the handler below picks up; without a cause it does
            // nothing and the description ends here.
            std::rethrow_if_nested(e);
        } catch (...) {
            // Bounds the recursion: depths 0 to 16 give at most 17 descriptions.
            if (depth < 16) _describe(std::current_exception(), out, depth + 1);
        }
    } catch (...) {
        out += "unknown exception";
    }
}

}  // namespace

SecretRedactionFilter::SecretRedactionFilter(std::vector<std::string> secrets) {
    // An empty secret matches at every position, so redact would insert "***" without end.
    std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
    // With "abc" and "abcdef", masking the shorter first would leave "***def" in the text.
    std::stable_sort(secrets.begin(), secrets.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    secrets_ = std::move(secrets);
}

std::string SecretRedactionFilter::redact(std::string_view text) const {
    std::string result(text);
    for (const auto& secret : secrets_) {
        // Adding 3 steps over the mask just written, so a secret made of asterisks is not found in
        // it again.
        for (auto at = result.find(secret); at != std::string::npos; at = result.find(secret, at + 3)) {
            result.replace(at, secret.size(), "***");
        }
    }
    return result;
}

std::shared_ptr<spdlog::logger> configure_logging(const fs::path& log_dir, std::vector<std::string> secrets,
                                                  std::shared_ptr<spdlog::logger> logger) {
    fs::create_directories(log_dir);
    if (!logger) logger = std::make_shared<spdlog::logger>(std::string(LOGGER_NAME));
    // Dropping the old sinks closes their files once no record is being written through them.
    logger->sinks().clear();
    logger->sinks().push_back(std::make_shared<RotatingLogSink>(log_dir / LOG_FILE_NAME,
                                                                SecretRedactionFilter(std::move(secrets))));
    logger->set_level(spdlog::level::info);
    // A record that cannot be written is lost quietly; the code that logs never sees the failure.
    logger->set_error_handler([](const std::string&) {});
    return logger;
}

std::string describe_error(const std::exception_ptr& error) {
    if (!error) return {};
    std::string out;
    _describe(error, out, 0);
    return out;
}

void log_exception(spdlog::logger& logger, std::string_view message, const std::exception_ptr& error) {
    std::string text(message);
    if (error) text += "\n" + describe_error(error);
    // Passed as finished text, not as a format string, so braces in an error message stay as they
    // are.
    logger.log(spdlog::level::err, spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace corvane

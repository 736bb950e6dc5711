// Series titles in captions: 《…》, else 【…】, else "片名：…" lines; exactly one distinct title or none.
#include "corvane/titles.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "corvane/text.hpp"

namespace corvane {
namespace {

constexpr std::size_t MAX_TITLE_LENGTH = 120;

bool _is_line_break(char32_t c) {
    return c == U'\r' || c == U'\n';
}

// Every text between `open` and `close` of 1..120 code points without either bracket or a line break,
// scanning left to right without overlap.
std::vector<std::u32string> _bracketed(const std::u32string& text, char32_t open, char32_t close) {
    std::vector<std::u32string> found;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != open) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < text.size() && j - i - 1 <= MAX_TITLE_LENGTH && text[j] != open && text[j] != close &&
               !_is_line_break(text[j])) {
            ++j;
        }
        const std::size_t length = j - i - 1;
        if (j < text.size() && text[j] == close && length >= 1 && length <= MAX_TITLE_LENGTH) {
            found.push_back(text.substr(i + 1, length));
            i = j + 1;
        } else {
            ++i;
        }
    }
    return found;
}

bool _ends_labelled_title(char32_t c) {
    static constexpr std::u32string_view STOPS = U"\r\n，,；;#《》";
    return STOPS.find(c) != std::u32string_view::npos;
}

// Lines that start (after optional white space) with 片名, optional white space, a colon and optional
// white space that may run over a line break; the title runs to the first stop character.
std::vector<std::u32string> _labelled(const std::u32string& text) {
    static constexpr std::u32string_view LABEL = U"片名";
    std::vector<std::u32string> found;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t i = start;
        std::size_t resume = start;  // matches do not overlap: the next line start follows this one's end
        while (i < text.size() && is_space(text[i])) ++i;
        if (text.compare(i, LABEL.size(), LABEL) == 0) {
            i += LABEL.size();
            while (i < text.size() && is_space(text[i])) ++i;
            if (i < text.size() && (text[i] == U':' || text[i] == U'：')) {
                ++i;
                while (i < text.size() && is_space(text[i])) ++i;
                std::size_t end = i;
                while (end < text.size() && !_ends_labelled_title(text[end])) ++end;
                if (end > i) {
                    found.push_back(text.substr(i, end - i));
                    resume = end;
                }
            }
        }
        const std::size_t next = text.find(U'\n', resume);
        if (next == std::u32string::npos) break;
        start = next + 1;
    }
    return found;
}

}  // namespace

std::optional<std::string> extract_title(std::optional<std::string_view> caption) {
    if (!caption) return std::nullopt;
    const std::u32string text = to_code_points(*caption);
    std::vector<std::u32string> candidates = _bracketed(text, U'《', U'》');
    if (candidates.empty()) candidates = _bracketed(text, U'【', U'】');
    if (candidates.empty()) candidates = _labelled(text);

    std::set<std::u32string> titles;
    for (const auto& candidate : candidates) {
        std::u32string title = collapse_white_space(candidate);
        if (!title.empty()) titles.insert(std::move(title));
    }
    if (titles.size() != 1) return std::nullopt;
    const std::string title = to_utf8(*titles.begin());
    if (std::find(TITLE_STOP_WORDS.begin(), TITLE_STOP_WORDS.end(), title) != TITLE_STOP_WORDS.end()) {
        return std::nullopt;
    }
    if (titles.begin()->size() > MAX_TITLE_LENGTH) return std::nullopt;
    return title;
}

}  // namespace corvane

#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace dadosbrutos::platform {

namespace {

struct code_deleter {
    void operator()(pcre2_code* c) const noexcept { pcre2_code_free(c); }
};
struct match_data_deleter {
    void operator()(pcre2_match_data* d) const noexcept { pcre2_match_data_free(d); }
};
struct compile_context_deleter {
    void operator()(pcre2_compile_context* c) const noexcept { pcre2_compile_context_free(c); }
};

// One match block per thread, sized for max_groups: matching allocates nothing and needs no lock, and one
// compiled expression may be used from several threads at once.
pcre2_match_data* thread_match_data() {
    thread_local std::unique_ptr<pcre2_match_data, match_data_deleter> data{
        pcre2_match_data_create(static_cast<uint32_t>(regex::max_groups), nullptr)};
    if (!data) throw std::bad_alloc();
    return data.get();
}

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
    return n < 0 ? "PCRE2 error " + std::to_string(code) : std::string(reinterpret_cast<const char*>(buffer));
}

bool plain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '_' ||
           c == '-';
}

// The text that every match ends with just before a final "$" (the handlers' topic expressions end in "/KIND$"),
// when the pattern's syntax makes that certain: no alternative at the top level, no inline options, verbs or
// quoting, and only letters, digits and a few punctuation marks that no PCRE syntax gives a meaning to. Empty
// otherwise.
// whole: the pattern is that text and "$", nothing more.
std::string required_suffix(std::string_view pattern, std::uint32_t options, bool& whole) {
    whole = false;
    if (options & (regex::caseless | regex::multiline)) return {};
    if (pattern.size() < 2 || pattern.back() != '$') return {};
    for (const std::string_view changes_meaning : {"(?", "(*", "\\Q"})
        if (pattern.find(changes_meaning) != std::string_view::npos) return {};
    int depth = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            ++i;  // an escaped character, the final "$" included: that one is no anchor
            if (i + 1 >= pattern.size()) return {};
        } else if (c == '[') {
            // A class: "]" first (after an optional "^") is a member; escapes inside are skipped.
            std::size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '^') ++j;
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
            if (j >= pattern.size()) return {};
            i = j;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == '|' && depth == 0) {
            return {};
        }
    }
    std::size_t begin = pattern.size() - 1;
    while (begin > 0 && plain_char(pattern[begin - 1])) --begin;
    // Letters and digits after a backslash belong to an escape (\d, \x41, \g-1): no text to rely on.
    if (begin > 0 && pattern[begin - 1] == '\\') return {};
    const std::string_view text = pattern.substr(begin, pattern.size() - 1 - begin);
    whole = begin == 0;
    return std::string(text);
}

// Where "<text>$" matches in subject, as PCRE finds it: "$" without the multi-line option is the end of the subject
// or the position before a newline that ends it (LF, CR or CR LF, as the compile context says). npos: no match.
std::size_t find_before_dollar(std::string_view subject, std::string_view text) {
    if (subject.ends_with(text)) return subject.size() - text.size();
    std::string_view body = subject;
    if (body.ends_with("\r\n"))
        body.remove_suffix(2);
    else if (body.ends_with('\n') || body.ends_with('\r'))
        body.remove_suffix(1);
    else
        return std::string_view::npos;
    return body.ends_with(text) ? body.size() - text.size() : std::string_view::npos;
}

}  // namespace

struct regex::impl {
    std::unique_ptr<pcre2_code, code_deleter> code;
    std::uint32_t match_options = 0;
    bool jit = false;
    // Non-empty: every match ends with this text before the final "$". A subject that does not is refused by
    // comparing bytes, and when the pattern is nothing more (literal_only) so is one that does. Most messages meet
    // several topic expressions that they do not match; a comparison costs a fraction of a call into the matcher.
    std::string suffix;
    bool literal_only = false;

    // Returns PCRE2's result: > 0 groups set + 1, 0 more groups than the block holds, < 0 no match or error.
    int run(std::string_view subject, std::size_t start, pcre2_match_data* md) const {
        // An empty view may carry no pointer at all, which PCRE2 refuses.
        const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : "");
        const int rc = jit ? pcre2_jit_match(code.get(), s, subject.size(), start, match_options, md, nullptr)
                           : pcre2_match(code.get(), s, subject.size(), start, match_options, md, nullptr);
        if (rc < 0 && rc != PCRE2_ERROR_NOMATCH)
            throw std::runtime_error("Erro na expressão regular: " + error_text(rc));
        return rc;
    }
};

regex::regex(std::string_view pattern, std::uint32_t options) : impl_(std::make_unique<impl>()) {
    std::uint32_t compile_options = 0;
    if (options & caseless) compile_options |= PCRE2_CASELESS;
    if (options & multiline) compile_options |= PCRE2_MULTILINE;
    if (options & not_empty) impl_->match_options |= PCRE2_NOTEMPTY;

    std::unique_ptr<pcre2_compile_context, compile_context_deleter> context{pcre2_compile_context_create(nullptr)};
    if (!context) throw std::bad_alloc();
    // Payloads come from Windows senders as often as not: a line may end in CR LF, CR or LF.
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANYCRLF);

    int error = 0;
    PCRE2_SIZE offset = 0;
    impl_->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), compile_options,
                                    &error, &offset, context.get()));
    if (!impl_->code)
        throw std::invalid_argument("Expressão regular inválida \"" + std::string(pattern) + "\" na posição " +
                                    std::to_string(offset) + ": " + error_text(error));
    // Without JIT support (or when the platform refuses executable memory) the interpreter does the same work.
    impl_->jit = pcre2_jit_compile(impl_->code.get(), PCRE2_JIT_COMPLETE) == 0;
    impl_->suffix = required_suffix(pattern, options, impl_->literal_only);
}

regex::~regex() = default;
regex::regex(regex&&) noexcept = default;
regex& regex::operator=(regex&&) noexcept = default;

bool regex::search(std::string_view subject) const {
    if (!impl_) throw std::logic_error("regex used after move");
    if (!impl_->suffix.empty()) {
        if (find_before_dollar(subject, impl_->suffix) == std::string_view::npos) return false;
        if (impl_->literal_only) return true;
    }
    return impl_->run(subject, 0, thread_match_data()) >= 0;
}

bool regex::search(std::string_view subject, match& m) const {
    if (!impl_) throw std::logic_error("regex used after move");
    m.count_ = 0;
    if (!impl_->suffix.empty()) {
        const std::size_t at = find_before_dollar(subject, impl_->suffix);
        if (at == std::string_view::npos) return false;
        if (impl_->literal_only) {
            m.groups_[0] = subject.substr(at, impl_->suffix.size());
            m.set_[0] = true;
            m.count_ = 1;
            return true;
        }
    }
    pcre2_match_data* md = thread_match_data();
    const int rc = impl_->run(subject, 0, md);
    m.count_ = 0;
    if (rc < 0) return false;
    const std::size_t count = rc == 0 ? max_groups : static_cast<std::size_t>(rc);
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    for (std::size_t i = 0; i < count; ++i) {
        const bool set = ov[2 * i] != PCRE2_UNSET;
        m.set_[i] = set;
        m.groups_[i] = set ? subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]) : std::string_view{};
    }
    m.count_ = count;
    return true;
}

std::string regex::replace_all(std::string_view subject, std::string_view replacement) const {
    if (!impl_) throw std::logic_error("regex used after move");
    pcre2_match_data* md = thread_match_data();
    std::string out;
    std::size_t copied = 0;  // subject[0, copied) is in out already
    std::size_t start = 0;
    while (start <= subject.size()) {
        if (impl_->run(subject, start, md) < 0) break;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        const std::size_t begin = ov[0];
        const std::size_t end = ov[1];
        if (begin < copied || end < begin) break;  // \K tricks; never copy backwards
        if (out.empty()) out.reserve(subject.size() + replacement.size());
        out.append(subject.substr(copied, begin - copied)).append(replacement);
        copied = end;
        // An empty match (possible only without not_empty) must not stop the scan in place.
        if (end == begin) {
            if (end < subject.size()) out.push_back(subject[end]);
            copied = end + 1;
            start = end + 1;
        } else {
            start = end;
        }
    }
    if (copied < subject.size()) out.append(subject.substr(copied));
    return out;
}

}  // namespace dadosbrutos::platform

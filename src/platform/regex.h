#pragma once
// A compiled PCRE2 expression (JIT where available). Patterns are PCRE syntax, used as they stand; a plain text
// followed by "$" is matched by comparing bytes, with the same result.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dadosbrutos::platform {

class regex {
public:
    enum option : std::uint32_t {
        none = 0,
        not_empty = 1u << 0,     // an empty match does not count
        caseless = 1u << 1,
        multiline = 1u << 2,     // ^ and $ also match at line breaks
    };

    // Up to this many groups (group 0 included) are reported.
    static constexpr std::size_t max_groups = 10;

    // Groups of one match, as views into the subject. An unset group is an empty view with set(i) false.
    class match {
    public:
        std::string_view operator[](std::size_t i) const noexcept { return i < count_ ? groups_[i] : std::string_view{}; }
        bool set(std::size_t i) const noexcept { return i < count_ && set_[i]; }
        std::size_t size() const noexcept { return count_; }  // groups captured, group 0 included

    private:
        friend class regex;
        std::array<std::string_view, max_groups> groups_{};
        std::array<bool, max_groups> set_{};
        std::size_t count_ = 0;
    };

    explicit regex(std::string_view pattern, std::uint32_t options = not_empty);  // throws std::invalid_argument
    ~regex();
    regex(regex&&) noexcept;
    regex& operator=(regex&&) noexcept;

    // Searches anywhere in the subject. Thread-safe; allocates nothing per call.
    bool search(std::string_view subject) const;
    bool search(std::string_view subject, match& m) const;
    // Replaces every match by the replacement text (no group references).
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace dadosbrutos::platform

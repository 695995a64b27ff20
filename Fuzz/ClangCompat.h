// Forced into every file of the libFuzzer build: clang 14 with this libstdc++ lacks
// std::source_location (it needs __builtin_source_location), which the platform's verifier
// reports use. The same information comes from clang's older builtins.
#pragma once

#if defined(__clang__) && __cplusplus > 201703L
#include <source_location>
#if !defined(__cpp_lib_source_location)
namespace std {
struct source_location
{
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             unsigned line = __builtin_LINE(),
                                             unsigned column = __builtin_COLUMN()) noexcept
    {
        source_location location;
        location.file_ = file;
        location.function_ = function;
        location.line_ = line;
        location.column_ = column;
        return location;
    }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }
    constexpr unsigned line() const noexcept { return line_; }
    constexpr unsigned column() const noexcept { return column_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    unsigned line_ = 0;
    unsigned column_ = 0;
};
} // namespace std
#endif
#endif

// The setup code's printf-like formatter. Every argument takes one slot of
// the argument list: int, long and pointers are 32 bits in the setup code.
#include "setup_runtime_interface.h"

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits at *p; p moves past it.
int read_decimal(const char*& p) {
    // Without any digit the result is 0 and p stays where it is.
    int value = 0;
    while (is_digit(*p)) value = value * 10 + (*p++ - '0');
    return value;
}

} // namespace

extern "C" {

// Upper case only: format_number derives lower case by setting bit 0x20, which the characters '0'
// to '9' already have.
const char format_digits[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// Writes one number at out and returns the position after it, without a NUL. Width is first
// reduced by sign, prefix and digits, and what remains is padding. For -42 with zero padding and
// width 5, the sign leaves 4, the two digits leave 2, and the result is "-0042".
char* format_number(char* out, uint32_t value, int base, int width, int precision, int flags) {
    if (flags & left_justify_flag) flags &= ~zero_pad_flag;
    const char pad = (flags & zero_pad_flag) ? '0' : ' ';
    const char case_bit = (flags & lower_case_flag) ? 0x20 : 0;

    char sign = 0;
    if (flags & signed_flag) {
        if (int32_t(value) < 0) {
            sign = '-';
            // Unsigned negation also works for the lowest value: 0x80000000 stays 0x80000000,
            // which is its magnitude.
            value = 0u - value;
        } else if (flags & plus_sign_flag) {
            sign = '+';
        } else if (flags & space_sign_flag) {
            sign = ' ';
        }
        if (sign) --width;
    }
    if (flags & alternate_form_flag) {
        if (base == 16)
            width -= 2;
        else if (base == 8)
            width -= 1;
    }

    char digits[32]; // base 2 of 32 bits at most
    int count = 0;
    if (value == 0) {
        // The division loop would produce no digit for zero.
        digits[count++] = '0';
    } else {
        const auto b = uint32_t(base);
        while (value != 0) {
            // Digits come out lowest first and are written back in reverse at the end.
            digits[count++] = char(format_digits[value % b] | case_bit);
            value /= b;
        }
    }

    // A precision that was not given is -1 and becomes the digit count here, so no extra zeros
    // appear.
    if (precision < count) precision = count;
    width -= precision;
    // A padding loop that has run leaves width negative, so the later ones add nothing.
    if (!(flags & (zero_pad_flag | left_justify_flag)))
        while (width-- > 0) *out++ = ' ';
    if (sign) *out++ = sign;
    if (flags & alternate_form_flag) {
        if (base == 8) {
            *out++ = '0';
        } else if (base == 16) {
            *out++ = '0';
            *out++ = char('X' | case_bit);
        }
    }
    if (!(flags & left_justify_flag))
        while (width-- > 0) *out++ = pad;
    while (count < precision--) *out++ = '0';
    while (count-- > 0) *out++ = digits[count];
    while (width-- > 0) *out++ = ' ';
    return out;
}

// buf must have room for the expanded text and its NUL, since no size is passed in.
int format_to_buffer(char* buf, const char* format, va_list args) {
    char* out = buf;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            *out++ = *p;
            continue;
        }

        int flags = 0;
        for (;;) {
            // The first step passes the '%'; the loop ends on the first character that is not a
            // flag.
            ++p;
            if (*p == '-')
                flags |= left_justify_flag;
            else if (*p == '+')
                flags |= plus_sign_flag;
            else if (*p == ' ')
                flags |= space_sign_flag;
            else if (*p == '#')
                flags |= alternate_form_flag;
            else if (*p == '0')
                flags |= zero_pad_flag;
            else
                break;
        }

        // -1 stands for "not given", which %p below tells apart from an explicit width.
        int width = -1;
        if (is_digit(*p)) {
            width = read_decimal(p);
        } else if (*p == '*') {
            ++p;
            width = va_arg(args, int);
            if (width < 0) {
                width = -width;
                flags |= left_justify_flag;
            }
        }

        int precision = -1;
        if (*p == '.') {
            ++p;
            if (is_digit(*p)) {
                precision = read_decimal(p);
            } else if (*p == '*') {
                ++p;
                precision = va_arg(args, int);
                if (precision < 0) precision = 0;
            } else {
                precision = 0;
            }
        }

        char qualifier = 0;
        // Only 'h' changes the result; 'l' and 'L' are accepted and have no effect.
        if (*p == 'h' || *p == 'l' || *p == 'L') qualifier = *p++;

        int base = 10;
        switch (*p) {
        case 'c': {
            // The decrement comes first because the character itself takes one column: width 3
            // gives two spaces.
            if (!(flags & left_justify_flag))
                while (--width > 0) *out++ = ' ';
            *out++ = char(uint8_t(va_arg(args, unsigned int)));
            while (--width > 0) *out++ = ' ';
            // continue skips the shared number code, and the loop's ++p then passes the conversion
            // letter.
            continue;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            // A missing precision turns from -1 into 0xFFFFFFFF, so in practice only the NUL ends
            // the string.
            const int length = int(string_length_max(s, uint32_t(precision)));
            if (!(flags & left_justify_flag))
                while (length < width--) *out++ = ' ';
            for (int i = 0; i < length; ++i) *out++ = s[i];
            while (length < width--) *out++ = ' ';
            continue;
        }
        case 'p':
            // By default 0x7C00 prints as "00007C00": eight columns, upper case, no prefix.
            if (width == -1) {
                width = 8;
                flags |= zero_pad_flag;
            }
            out = format_number(out, uint32_t(uintptr_t(va_arg(args, void*))), 16, width,
                                precision, flags);
            continue;
        case 'n':
            *va_arg(args, int32_t*) = int32_t(out - buf);
            continue;
        case '%':
            *out++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= lower_case_flag;
            base = 16;
            break;
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= signed_flag;
            break;
        case 'u':
            break;
        default:
            *out++ = '%';
            // Leaving here keeps the loop's ++p from stepping over the terminating NUL.
            if (*p == 0) goto done; // the format ended inside a conversion
            *out++ = *p;
            continue;
        }

        uint32_t value = va_arg(args, uint32_t);
        // With 'h' only the low 16 bits count: 0xFFFF prints as -1 for %hd and 65535 for %hu.
        if (qualifier == 'h')
            value = (flags & signed_flag) ? uint32_t(int32_t(int16_t(value))) : uint16_t(value);
        out = format_number(out, value, base, width, precision, flags);
    }
done:
    *out = 0;
    // The count leaves out the NUL.
    return int(out - buf);
}

int print_formatted(const char* format, ...) {
    // The expanded text may be at most 1023 characters long, plus its NUL.
    char buf[1024];
    va_list args;
    va_start(args, format);
    const int count = format_to_buffer(buf, format, args);
    va_end(args);
    print_string(buf);
    return count;
}

int format_string(char* buf, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int count = format_to_buffer(buf, format, args);
    va_end(args);
    return count;
}

} // extern "C"

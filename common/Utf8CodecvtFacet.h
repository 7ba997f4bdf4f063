#pragma once
// UTF-8 files read and written through wide (char16_t) file streams: imbue the
// stream with MakeUTF8Locale() before opening the file, and the rest of the code
// sees only UTF-16.
//
//   std::basic_ofstream<char16_t> out;
//   out.imbue(MakeUTF8Locale());
//   out.open(path);
//
// char16_t streams have no character-class facet: end lines with u'\n' (not
// std::endl) and read them with std::getline(in, line, u'\n').
//
// Conversion never fails: invalid UTF-8 and lone surrogates become U+FFFD. A
// sequence split across two buffers is kept for the next call.
#include <cwchar>
#include <locale>

class utf8_codecvt_facet : public std::codecvt<char16_t, char, std::mbstate_t> {
public:
    explicit utf8_codecvt_facet(std::size_t refs = 0) : std::codecvt<char16_t, char, std::mbstate_t>(refs) {}

protected:
    result do_out(state_type& state, const intern_type* from, const intern_type* fromEnd, const intern_type*& fromNext,
                  extern_type* to, extern_type* toEnd, extern_type*& toNext) const override;
    result do_in(state_type& state, const extern_type* from, const extern_type* fromEnd, const extern_type*& fromNext,
                 intern_type* to, intern_type* toEnd, intern_type*& toNext) const override;
    result do_unshift(state_type& state, extern_type* to, extern_type* toEnd, extern_type*& toNext) const override;
    int do_encoding() const noexcept override { return 0; }
    bool do_always_noconv() const noexcept override { return false; }
    int do_length(state_type& state, const extern_type* from, const extern_type* fromEnd,
                  std::size_t max) const override;
    int do_max_length() const noexcept override { return 4; }
};

// The program's global locale with a utf8_codecvt_facet for char16_t.
std::locale MakeUTF8Locale();

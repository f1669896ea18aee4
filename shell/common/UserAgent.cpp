#include "shell/common/UserAgent.h"

#include <cstring>
#include <vector>

#include <glib.h>

namespace quillon {
namespace {
bool isTokenChar(gunichar c) {
    return c < 0x80 && (g_ascii_isalnum(static_cast<char>(c)) || (c && std::strchr("!#$%&'*+-.^_`|~", static_cast<int>(c))));
}

bool isBlank(gunichar c) { return c == ' ' || c == '\t'; }

// Comment text and the character after a backslash: visible ASCII, blanks and
// the Latin-1 letters above 0x7f.
bool isCommentChar(gunichar c) { return isBlank(c) || (c >= 0x21 && c <= 0x7e) || (c >= 0x80 && c <= 0xff); }

class Reader {
public:
    explicit Reader(std::vector<gunichar> text) : text_(std::move(text)) {}
    bool atEnd() const { return at_ == text_.size(); }
    gunichar peek() const { return atEnd() ? 0 : text_[at_]; }
    void next() { ++at_; }

    bool token() {
        const std::size_t start = at_;
        while (!atEnd() && isTokenChar(peek())) next();
        return at_ > start;
    }
    bool product() {
        if (!token()) return false;
        if (peek() != '/') return true;
        next();
        return token();
    }
    bool comment() {
        next();  // the opening parenthesis
        for (int depth = 1; depth > 0;) {
            if (atEnd()) return false;
            const gunichar c = peek();
            next();
            if (c == '(') ++depth;
            else if (c == ')') --depth;
            else if (c == '\\') {
                if (atEnd() || !isCommentChar(peek())) return false;
                next();
            } else if (!isCommentChar(c)) return false;
        }
        return true;
    }

private:
    std::vector<gunichar> text_;
    std::size_t at_ = 0;
};
}  // namespace

bool isCarriableUserAgent(std::string_view utf8) {
    if (!g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr)) return false;
    std::vector<gunichar> characters;
    for (const char* p = utf8.data(); p < utf8.data() + utf8.size(); p = g_utf8_next_char(p))
        characters.push_back(g_utf8_get_char(p));
    Reader reader(std::move(characters));
    // It begins with a product; products and comments follow, with white
    // space between them where needed, and none at the end.
    // (A token runs to the first other character, so two products always
    // stand apart.)
    if (!reader.product()) return false;
    while (!reader.atEnd()) {
        while (isBlank(reader.peek())) reader.next();
        if (reader.atEnd()) return false;
        if (reader.peek() == '(' ? !reader.comment() : !reader.product()) return false;
    }
    return true;
}

}  // namespace quillon

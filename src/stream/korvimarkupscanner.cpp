// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimarkupscanner_p.h"

#include <algorithm>
#include <array>

namespace Korvi::Private {

namespace {

constexpr QStringView Xmlns = u"xmlns:";
constexpr QStringView CdataOpener = u"[CDATA[";

bool isSpace(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r';
}

qsizetype skipSpaces(const char16_t *data, qsizetype size, qsizetype i)
{
    while (i < size && isSpace(data[i])) {
        ++i;
    }
    return i;
}

// NameStartChar of XML 1.0 without ':', on UTF-16 code units: a high surrogate stands for the
// planes 1 to 14 (U+10000 to U+EFFFF).
bool isNameStartCharBeyondAscii(char16_t c)
{
    return (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xf6) || (c >= 0xf8 && c <= 0x2ff)
        || (c >= 0x370 && c <= 0x37d) || (c >= 0x37f && c <= 0x1fff) || c == 0x200c || c == 0x200d
        || (c >= 0x2070 && c <= 0x218f) || (c >= 0x2c00 && c <= 0x2fef)
        || (c >= 0x3001 && c <= 0xdb7f) || (c >= 0xf900 && c <= 0xfdcf)
        || (c >= 0xfdf0 && c <= 0xfffd);
}

// The ASCII characters of names: 1 may start one, 2 may follow.
constexpr auto AsciiNameChars = [] {
    std::array<quint8, 128> table {};
    for (char16_t c = 0; c < 128; ++c) {
        const bool start = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'_';
        const bool follow = start || c == u'-' || c == u'.' || (c >= u'0' && c <= u'9');
        table[c] = (start ? 1 : 0) | (follow ? 2 : 0);
    }
    return table;
}();

bool isNameStartChar(char16_t c)
{
    return c < 0x80 ? (AsciiNameChars[c] & 1) != 0 : isNameStartCharBeyondAscii(c);
}

// NameChar without ':'; a low surrogate ends a character that began as a name character.
bool isNameChar(char16_t c)
{
    if (c < 0x80) {
        return (AsciiNameChars[c] & 2) != 0;
    }
    return isNameStartCharBeyondAscii(c) || c == 0xb7 || (c >= 0x300 && c <= 0x36f) || c == 0x203f
        || c == 0x2040 || (c >= 0xdc00 && c <= 0xdfff);
}

} // namespace

void MarkupScanner::reset()
{
    const int attributes = m_maximumAttributes;
    const int declarations = m_maximumNamespaceDeclarations;
    *this = {};
    m_maximumAttributes = attributes;
    m_maximumNamespaceDeclarations = declarations;
}

std::optional<MarkupScanner::Finding> MarkupScanner::scan(QStringView text)
{
    const char16_t *const data = text.utf16();
    const qsizetype size = text.size();
    qsizetype i = 0;
    // The states come in the order in which text usually passes through them, so that a tag is
    // read in one go; a read that ends inside one resumes at its state.
    while (i < size) {
        if (m_state == State::Content) {
            // Mostly one tag follows the other: look at a few characters before searching.
            const auto near = std::min(size, i + 8);
            while (i < near && data[i] != u'<') {
                ++i;
            }
            const auto next = i < near ? i : text.indexOf(QChar(u'<'), i);
            if (next < 0) {
                return {};
            }
            i = next + 1;
            m_state = State::Markup;
            if (i == size) {
                return {};
            }
        }
        if (m_state == State::Markup) {
            const char16_t c = data[i];
            if (c == u'/') {
                m_state = State::EndTag;
                ++i;
            } else if (c == u'?' || c == u'!') {
                m_state = c == u'?' ? State::ProcessingInstruction : State::Bang;
                ++i;
                continue;
            } else {
                // The reader checks element names itself.
                m_state = State::ElementName;
                m_attributes = 0;
                m_declarations = 0;
                m_prefixes.clear();
            }
        }
        if (m_state == State::EndTag) {
            while (i < size && data[i] != u'>') {
                ++i;
            }
            if (i == size) {
                return {};
            }
            ++i;
            closeElement();
            m_state = State::Content;
            continue;
        }
        if (m_state == State::ElementName) {
            while (i < size && !isSpace(data[i]) && data[i] != u'/' && data[i] != u'>') {
                ++i;
            }
            if (i == size) {
                return {};
            }
            const char16_t c = data[i++];
            if (c == u'>') {
                openElement();
                m_state = State::Content;
                continue;
            }
            m_state = c == u'/' ? State::AfterSlash : State::BetweenAttributes;
        }
        if (m_state >= State::BetweenAttributes && m_state <= State::AfterSlash) {
            if (const auto finding = scanTag(data, size, i)) {
                return finding;
            }
            continue;
        }

        switch (m_state) {
        case State::Bang: {
            const char16_t c = data[i];
            if (c == u'-') {
                m_state = State::CommentOpen;
                ++i;
            } else if (c == u'[') {
                m_state = State::CdataOpen;
                m_matched = 1;
                ++i;
            } else if (c == u'D') {
                return Finding {i, Dtd};
            } else {
                m_state = State::Opaque;
            }
            break;
        }
        case State::CommentOpen:
            m_state = data[i] == u'-' ? State::Comment : State::Opaque;
            ++i;
            break;
        case State::CdataOpen:
            if (data[i] != CdataOpener[m_matched]) {
                m_state = State::Opaque;
            } else if (++m_matched == CdataOpener.size()) {
                m_state = State::Cdata;
                m_matched = 0;
            }
            ++i;
            break;
        case State::Comment:
            i = skipPast(text, i, u"-->");
            break;
        case State::Cdata:
            i = skipPast(text, i, u"]]>");
            break;
        case State::ProcessingInstruction:
            i = skipPast(text, i, u"?>");
            break;
        case State::Opaque:
            return {};
        default:
            // The states of tags, handled above.
            break;
        }
    }
    return {};
}

// The attributes of a start tag up to its end, or up to the end of the text; `position` moves on.
std::optional<MarkupScanner::Finding> MarkupScanner::scanTag(const char16_t *data, qsizetype size,
                                                             qsizetype &position)
{
    qsizetype i = position;
    const auto result = [&](std::optional<Finding> finding = {}) {
        position = i;
        return finding;
    };
    for (;;) {
        if (m_state == State::BetweenAttributes) {
            i = skipSpaces(data, size, i);
            if (i == size) {
                return result();
            }
            const char16_t c = data[i];
            if (c == u'>') {
                openElement();
                m_state = State::Content;
                ++i;
                return result();
            }
            if (c == u'/') {
                m_state = State::AfterSlash;
                ++i;
            } else {
                // An attribute or a namespace declaration begins here; its first character is
                // read as part of the name.
                if (++m_attributes > m_maximumAttributes) {
                    return result(Finding {i, TooManyAttributes});
                }
                m_state = State::AttributeName;
                m_nameLength = 0;
                m_xmlnsMatched = 0;
                m_afterColon = false;
                m_prefix.clear();
            }
        }
        if (m_state == State::AttributeName) {
            for (; i < size; ++i) {
                const char16_t c = data[i];
                if (c == u'=' || isSpace(c)) {
                    break;
                }
                // A qualified name: a prefix and a local name, each a name of its own.
                const bool atStart = m_nameLength == 0 || m_afterColon;
                if (c == u':') {
                    if (atStart) {
                        return result(Finding {i, InvalidAttributeName});
                    }
                    m_afterColon = true;
                } else if (atStart ? !isNameStartChar(c) : !isNameChar(c)) {
                    return result(Finding {i, InvalidAttributeName});
                } else {
                    m_afterColon = false;
                }
                if (m_xmlnsMatched == Xmlns.size()) {
                    m_prefix.append(QChar(c));
                } else if (m_xmlnsMatched == m_nameLength && c == Xmlns[m_nameLength]) {
                    ++m_xmlnsMatched;
                }
                ++m_nameLength;
            }
            if (i == size) {
                return result();
            }
            if (m_nameLength == 0 || m_afterColon) {
                return result(Finding {i, InvalidAttributeName});
            }
            if (nameIsDeclaration()) {
                if (m_inScope + ++m_declarations > m_maximumNamespaceDeclarations) {
                    return result(Finding {i, TooManyNamespaceDeclarations});
                }
                // The reader takes the last of two declarations of one prefix.
                if (std::find(m_prefixes.cbegin(), m_prefixes.cend(), m_prefix)
                    != m_prefixes.cend()) {
                    return result(Finding {i, DuplicateNamespaceDeclaration});
                }
                m_prefixes.push_back(m_prefix);
            }
            m_state = data[i] == u'=' ? State::BeforeValue : State::AfterAttributeName;
            ++i;
        }
        if (m_state == State::AfterAttributeName) {
            i = skipSpaces(data, size, i);
            if (i == size) {
                return result();
            }
            if (data[i] != u'=') {
                // Not well-formed, which the reader reports; go on counting.
                m_state = State::BetweenAttributes;
                continue;
            }
            m_state = State::BeforeValue;
            ++i;
        }
        if (m_state == State::BeforeValue) {
            i = skipSpaces(data, size, i);
            if (i == size) {
                return result();
            }
            if (data[i] != u'\'' && data[i] != u'"') {
                m_state = State::BetweenAttributes;
                continue;
            }
            m_quote = data[i++];
            m_state = State::Value;
        }
        if (m_state == State::Value) {
            // Values are short as a rule: a plain loop beats a search here.
            while (i < size && data[i] != m_quote) {
                ++i;
            }
            if (i == size) {
                return result();
            }
            ++i;
            m_state = State::BetweenAttributes;
            continue;
        }
        if (m_state == State::AfterSlash) {
            if (i == size) {
                return result();
            }
            if (data[i] == u'>') {
                // An empty element: its declarations go out of scope with it.
                m_state = State::Content;
                ++i;
                return result();
            }
            m_state = State::BetweenAttributes;
        }
    }
}

// Moves past the terminator of a comment, CDATA section or processing instruction, which may be
// split between reads.
qsizetype MarkupScanner::skipPast(QStringView text, qsizetype i, QStringView terminator)
{
    const QChar first = terminator.front();
    while (i < text.size()) {
        if (m_matched == 0) {
            const auto next = text.indexOf(first, i);
            if (next < 0) {
                return text.size();
            }
            m_matched = 1;
            i = next + 1;
            continue;
        }
        const QChar c = text[i++];
        if (c == terminator[m_matched]) {
            if (++m_matched == terminator.size()) {
                m_matched = 0;
                m_state = State::Content;
                return i;
            }
        } else if (c != first) {
            m_matched = 0;
        } else if (terminator[1] != first) {
            m_matched = 1;
        }
        // Otherwise a third '-' or ']' keeps the two before it matched.
    }
    return i;
}

void MarkupScanner::openElement()
{
    if (m_declarations > 0) {
        m_scopes.push_back({m_depth, m_declarations});
        m_inScope += m_declarations;
    }
    ++m_depth;
}

void MarkupScanner::closeElement()
{
    if (m_depth > 0) {
        --m_depth;
    }
    if (!m_scopes.empty() && m_scopes.back().depth == m_depth) {
        m_inScope -= m_scopes.back().declarations;
        m_scopes.pop_back();
    }
}

} // namespace Korvi::Private

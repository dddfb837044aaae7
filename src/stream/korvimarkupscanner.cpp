// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimarkupscanner_p.h"

#include "korvixmlwriter_p.h"

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace Korvi::Private {

namespace {

// Follows the lexical structure of XML text that arrives in pieces and stops at the first
// construct that breaks a limit or a rule. scan() runs a state machine that finds tags and other
// markup; it hands the inside of start tags to scanTag() and the bodies of comments, CDATA
// sections and processing instructions to skipPast(). The state, the counters and half-read names
// live in members, so texts must be passed in stream order for a construct cut off in one to go on
// in the next. openElement() and closeElement() maintain the count of namespace declarations in
// scope that scanTag() checks.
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

// Names by the writer's rule, which is the one the reader applies to element names.
bool isNameStartChar(char16_t c)
{
    return isXmlNameStartCharacter(c);
}

// NameChar without ':'.
bool isNameChar(char16_t c)
{
    return isXmlNameCharacter(c);
}

} // namespace

// Tests one UTF-16 code unit at a time, the first by the stricter start rule: "a1" passes, "1a"
// does not. An empty name is refused before front() is called, which needs a character.
bool isStrictXmlNcName(QStringView name)
{
    if (name.isEmpty() || !isNameStartChar(name.front().unicode())) {
        return false;
    }
    return std::all_of(name.begin() + 1, name.end(),
                       [](QChar c) { return isNameChar(c.unicode()); });
}

// Splits at the first colon, and both halves must stand as names: ":a" and "a:" leave one half
// empty and fail, and in "a:b:c" the local part "b:c" fails for its colon.
bool isStrictXmlName(QStringView name)
{
    const auto colon = name.indexOf(u':');
    if (colon < 0) {
        return isStrictXmlNcName(name);
    }
    return isStrictXmlNcName(name.first(colon)) && isStrictXmlNcName(name.sliced(colon + 1));
}

// Assigning a fresh scanner clears every member, the limits included, so those are carried across
// by hand. A further setting that should outlive a stream needs the same treatment.
void MarkupScanner::reset()
{
    const int attributes = m_maximumAttributes;
    const int declarations = m_maximumNamespaceDeclarations;
    *this = {};
    m_maximumAttributes = attributes;
    m_maximumNamespaceDeclarations = declarations;
}

// The position in a finding counts from the start of this text, not of the stream. An empty result
// means that no fault was seen so far, even if the text ends inside a tag.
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
            // A text that ends in '<' stops here in State::Markup, because the code below reads
            // data[i] without checking the bound again.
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
                // Back to the loop condition: the character just consumed may have been the last,
                // and State::Bang reads data[i] unchecked.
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
        // Relies on the order of the enumerators: the states from BetweenAttributes to AfterSlash
        // belong to scanTag(), and one inserted between them would be sent there too. scanTag()
        // copes with i equal to size.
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
            // The hyphens of the opener do not count towards the terminator: m_matched is still 0
            // here, so "<!-->" leaves the comment open.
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
            // The state stays as it is, so later texts are ignored as well until reset().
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
                // Two counters advance together while the name follows "xmlns:". For "xmlns:ab"
                // the match reaches 6 and "ab" is collected as the prefix; "xmlnsab" stops at 5
                // with a length of 7 and is no declaration; plain "xmlns" ends with both at 5 and
                // is one, with an empty prefix.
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
                // m_inScope covers the open elements; this tag's own declarations join it only in
                // openElement(). With 60 in scope and a limit of 64, the fifth declaration of the
                // tag makes 65 and is reported.
                if (m_inScope + ++m_declarations > m_maximumNamespaceDeclarations) {
                    return result(Finding {i, TooManyNamespaceDeclarations});
                }
                // The reader takes the last of two declarations of one prefix.
                if (std::find(m_prefixes.cbegin(), m_prefixes.cend(), m_prefix)
                    != m_prefixes.cend()) {
                    return result(Finding {i, DuplicateNamespaceDeclaration});
                }
                // The default declaration is stored as an empty prefix, so a second plain "xmlns"
                // is found like any other duplicate.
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
                // The character is left unread and begins another attribute: in a=b the 'b' counts
                // as a second one.
                m_state = State::BetweenAttributes;
                continue;
            }
            // Remembering which quote opened the value lets the other one, '<' and '>' stand
            // inside it without ending it.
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

// Records the depth before counting the element itself, which is the value closeElement() compares
// with. Elements without declarations get no scope, and m_inScope stays the sum over m_scopes.
void MarkupScanner::openElement()
{
    if (m_declarations > 0) {
        m_scopes.push_back({m_depth, m_declarations});
        m_inScope += m_declarations;
    }
    ++m_depth;
}

// The depth must go down before the comparison. A root with two declarations is stored as {0, 2}
// and raises the depth to 1, a plain child to 2; the child's end gives 1, which does not match,
// and the root's end gives 0, which takes its two declarations out of scope. A stray end tag
// leaves the depth at 0.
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

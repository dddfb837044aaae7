// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <vector>

namespace Korvi::Private {

// Whether `name` is an XML name without a colon by the rule the stream reader applies to element
// names: the name characters of XML 1.0's fourth edition, which expat applies to every name. The
// newer rule's additions (U+3400, U+08A0, U+2070, characters beyond the Basic Multilingual
// Plane) are refused: an expat-based recipient would end its stream on them.
KORVICORE_EXPORT bool isStrictXmlNcName(QStringView name);
// The same for a name that may carry one prefix ("p:local").
KORVICORE_EXPORT bool isStrictXmlName(QStringView name);

// Looks at received text before the XML reader does, for what the reader would accept or pay too
// much for: a start tag with more attributes than a limit (the reader's duplicate check is
// quadratic in their number), more namespace declarations in scope than a limit (every prefix is
// looked up through all of them), an attribute name that is not an XML name by the
// rule of element names (isStrictXmlNcName()) and a prefix declared
// twice on one element (the reader lets both through), and a DTD. It follows only the lexical
// structure (tags, attribute values, comments, CDATA sections, processing instructions), in one
// pass over each character.
class KORVICORE_EXPORT MarkupScanner
{
public:
    enum Fault {
        TooManyAttributes,
        TooManyNamespaceDeclarations,
        InvalidAttributeName,
        DuplicateNamespaceDeclaration,
        Dtd,
    };
    struct Finding
    {
        // Where the fault begins in the scanned text; what comes before it may be parsed.
        qsizetype position;
        Fault fault;
    };

    static constexpr int DefaultMaximumAttributes = 64;
    static constexpr int DefaultMaximumNamespaceDeclarations = 64;

    // Attributes of one element, namespace declarations included.
    int maximumAttributes() const { return m_maximumAttributes; }
    void setMaximumAttributes(int maximum) { m_maximumAttributes = maximum; }
    // Namespace declarations in scope at once, over all open elements.
    int maximumNamespaceDeclarations() const { return m_maximumNamespaceDeclarations; }
    void setMaximumNamespaceDeclarations(int maximum) { m_maximumNamespaceDeclarations = maximum; }

    // Scans the next text of the stream. After a finding the scanner must be reset before it
    // scans again.
    std::optional<Finding> scan(QStringView text);
    // Starts over for a new stream; the limits stay.
    void reset();

private:
    enum class State : quint8 {
        Content,
        // After '<', '<!', '<!-' and a part of '<![CDATA[' respectively.
        Markup,
        Bang,
        CommentOpen,
        CdataOpen,
        Comment,
        Cdata,
        ProcessingInstruction,
        EndTag,
        ElementName,
        // Inside a start tag, in this order.
        BetweenAttributes,
        AttributeName,
        AfterAttributeName,
        BeforeValue,
        Value,
        AfterSlash,
        // Markup the reader refuses at once; nothing more is looked at.
        Opaque,
    };
    struct Scope
    {
        int depth;
        int declarations;
    };

    std::optional<Finding> scanTag(const char16_t *data, qsizetype size, qsizetype &position);
    qsizetype skipPast(QStringView text, qsizetype i, QStringView terminator);
    // "xmlns" itself or "xmlns:" followed by a prefix.
    bool nameIsDeclaration() const
    {
        return m_xmlnsMatched == 6 || (m_nameLength == 5 && m_xmlnsMatched == 5);
    }
    void openElement();
    void closeElement();

    int m_maximumAttributes = DefaultMaximumAttributes;
    int m_maximumNamespaceDeclarations = DefaultMaximumNamespaceDeclarations;

    State m_state = State::Content;
    // Characters of a terminator or opener matched so far.
    int m_matched = 0;
    char16_t m_quote = 0;
    // The start tag being read.
    int m_attributes = 0;
    int m_declarations = 0;
    // The attribute name being read: its length, how much of "xmlns:" it matches (-1: none),
    // whether its last character was ':'.
    int m_nameLength = 0;
    int m_xmlnsMatched = 0;
    bool m_afterColon = false;
    // The prefix declared by the name being read, and those declared before in the tag.
    QString m_prefix;
    std::vector<QString> m_prefixes;
    // Open elements, and the declarations of those that have any.
    int m_depth = 0;
    int m_inScope = 0;
    std::vector<Scope> m_scopes;
};

} // namespace Korvi::Private

// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvixmlformatting.h"

#include <QXmlStreamReader>

#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

// Parses a fragment of XML and prints its tokens again as readable log text. A leading XML
// declaration and a lone closing tag are handled by hand; the rest is wrapped in a pseudo root so
// that QXmlStreamReader accepts several elements in a row. Formatter collects the output and does
// the escaping, colouring and line breaks, while a stack of OpenElement entries decides how each
// tag is closed. If parsing stops inside an open element, the part printed so far is returned; if
// it stops outside one, the input comes back unchanged.
constexpr QStringView colorMarkup = u"\x1b[90m";
constexpr QStringView colorElement = u"\x1b[34m";
constexpr QStringView colorPrefix = u"\x1b[35m";
constexpr QStringView colorAttribute = u"\x1b[36m";
constexpr QStringView colorValue = u"\x1b[32m";
constexpr QStringView colorReset = u"\x1b[0m";

// Must match the tag names in rootStart and rootEnd, because the parser's first element is
// compared with it.
constexpr QStringView rootName = u"__korvi_root__";
// Declares the stream and db prefixes, since a stanza cut out of its stream may use them without
// declaring them and would fail namespace processing.
constexpr QStringView rootStart
    = u"<__korvi_root__ xmlns:stream=\"http://etherx.jabber.org/streams\" "
      u"xmlns:db=\"jabber:server:dialback\">";
constexpr QStringView rootEnd = u"</__korvi_root__>";

// Indentation stops growing below this depth. Without a limit, deeply nested hostile input
// would make the output grow with the square of its size.
constexpr qsizetype maxIndentDepth = 64;

bool isNameChar(QChar c)
{
    // Looser than XML's own name rules, for instance in allowing a leading digit; it serves only
    // to recognise a lone closing tag.
    return c.isLetterOrNumber() || c == u'-' || c == u'.' || c == u':' || c == u'_';
}

// Builds the output by appending to one string. It knows nothing of nesting: the caller passes the
// depth and keeps the tags in order.
class Formatter
{
public:
    Formatter(bool multiLine, int indentStep, bool color)
        : m_multiLine(multiLine)
        , m_indentStep(qMax(indentStep, 0))
        , m_color(color)
    { }

    // Gives write access so that the caller can append plain separators and finally move the
    // string out, after which the formatter is no longer used.
    QString &output() { return m_out; }

    // Each coloured piece ends with its own reset, so no colour runs on into the text that
    // follows.
    void colored(QStringView color, QStringView text)
    {
        if (m_color) {
            m_out += color;
            m_out += text;
            m_out += colorReset;
        } else {
            m_out += text;
        }
    }

    void markup(QStringView text) { colored(colorMarkup, text); }

    // A qualified name: prefix, ":" and local name, each in its own colour.
    void name(QStringView qualifiedName, QStringView nameColor)
    {
        // "stream:features" comes out as "stream" in the prefix colour, ":" as markup and
        // "features" in the given colour.
        const auto colon = qualifiedName.indexOf(u':');
        if (colon < 0) {
            colored(nameColor, qualifiedName);
            return;
        }
        colored(colorPrefix, qualifiedName.left(colon));
        markup(u":");
        colored(nameColor, qualifiedName.mid(colon + 1));
    }

    void newLine(qsizetype depth)
    {
        // Nothing is broken before the first piece of output, so the result does not begin with an
        // empty line.
        if (!m_multiLine || m_out.isEmpty()) {
            return;
        }
        m_out += u'\n';
        // With a step of 2, depth 3 gives 6 spaces and depth 100 is held at 64 * 2 = 128.
        m_out += QString(qMin(depth, maxIndentDepth) * m_indentStep, u' ');
    }

    void attributeValue(QStringView value)
    {
        // The parser has already resolved entities, so they are escaped again. Tabs and line
        // breaks become character references because a parser would turn literal ones into spaces.
        QString escaped;
        escaped.reserve(value.size() + 2);
        escaped += u'"';
        for (const QChar c : value) {
            switch (c.unicode()) {
            case u'\t':
                escaped += u"&#9;";
                break;
            case u'\n':
                escaped += u"&#10;";
                break;
            case u'\r':
                escaped += u"&#13;";
                break;
            case u'"':
                escaped += u"&quot;";
                break;
            case u'&':
                escaped += u"&amp;";
                break;
            case u'<':
                escaped += u"&lt;";
                break;
            default:
                escaped += c;
            }
        }
        escaped += u'"';
        colored(colorValue, escaped);
    }

    // Text is written without colour, and its line breaks and tabs stay literal, unlike those in
    // attributeValue().
    void text(QStringView text)
    {
        m_out.reserve(m_out.size() + text.size());
        for (const QChar c : text) {
            switch (c.unicode()) {
            case u'&':
                m_out += u"&amp;";
                break;
            case u'<':
                m_out += u"&lt;";
                break;
            case u'>':
                m_out += u"&gt;";
                break;
            default:
                m_out += c;
            }
        }
    }

    bool multiLine() const { return m_multiLine; }

private:
    QString m_out;
    bool m_multiLine;
    qsizetype m_indentStep;
    bool m_color;
};

// State of an element whose end has not been read yet. startTagOpen means its ">" is still
// unwritten. hasChildren puts the end tag on a line of its own; text does not set it, so <a>hi</a>
// stays on one line.
struct OpenElement
{
    QString qualifiedName;
    bool startTagOpen = true;
    bool hasChildren = false;
};

} // namespace

namespace Korvi {

QString formatXmlForDebug(QStringView xml, bool multiLine, int indentStep, bool color)
{
    if (xml.isEmpty()) {
        return {};
    }

    Formatter f(multiLine, indentStep, color);

    QStringView rest = xml.trimmed();
    QStringView declaration;
    // An XML declaration is allowed only at the very start of a document, so it has to be taken
    // off before the pseudo root goes in front.
    if (rest.startsWith(u"<?xml")) {
        const auto end = rest.indexOf(u"?>");
        if (end >= 0) {
            declaration = rest.left(end + 2);
            rest = rest.mid(end + 2).trimmed();
        }
    }
    if (!declaration.isEmpty()) {
        f.markup(declaration);
    }

    // A lone closing tag (the end of a stream) cannot be read inside the pseudo root.
    if (rest.size() > 3 && rest.startsWith(u"</") && rest.endsWith(u'>')) {
        // Drops "</" and ">": the 16 characters of "</stream:stream>" leave the 13 of
        // "stream:stream".
        const auto name = rest.mid(2, rest.size() - 3).trimmed();
        // "</a></b>" also begins and ends like one closing tag; its inner angle brackets fail this
        // test and send it to the parser.
        if (!name.isEmpty() && std::all_of(name.begin(), name.end(), isNameChar)) {
            // Breaks the line only when a declaration has been printed before.
            f.newLine(0);
            f.markup(u"</");
            f.name(name, colorElement);
            f.markup(u">");
            return std::move(f.output());
        }
    }

    QString wrapped;
    wrapped.reserve(rootStart.size() + rest.size() + rootEnd.size());
    wrapped += rootStart;
    wrapped += rest;
    wrapped += rootEnd;

    QXmlStreamReader reader(wrapped);

    // Skip everything up to the pseudo root.
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement) {
            break;
        }
    }
    if (reader.hasError() || reader.atEnd() || reader.name() != rootName) {
        return xml.toString();
    }

    // The pseudo root is never pushed, so an empty stack means top level and the stack's size is
    // the depth of the next child.
    std::vector<OpenElement> stack;

    // The ">" is delayed until content turns up, so that an element without any can still end in
    // "/>".
    const auto closeStartTag = [&] {
        if (!stack.empty() && stack.back().startTagOpen) {
            f.markup(u">");
            stack.back().startTagOpen = false;
        }
    };
    // Comments and processing instructions count as children of the current element.
    const auto beginChild = [&] {
        // The parent's ">" has to be written before the line break, or it would land on the
        // child's line.
        if (!stack.empty()) {
            closeStartTag();
            stack.back().hasChildren = true;
        }
        f.newLine(qsizetype(stack.size()));
    };

    // With a step of 2, <a><b/></a> prints "<a", then ">", a break and "  <b", then "/>", and
    // finally a break and "</a>".
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            beginChild();
            f.markup(u"<");
            f.name(reader.qualifiedName(), colorElement);
            // The reader reports namespace declarations apart from the attributes, so they are
            // printed first wherever they stood in the tag.
            const auto declarations = reader.namespaceDeclarations();
            for (const auto &declaration : declarations) {
                f.output() += u' ';
                if (declaration.prefix().isEmpty()) {
                    f.colored(colorAttribute, u"xmlns");
                } else {
                    f.colored(colorAttribute,
                              QString(u"xmlns:"_s + declaration.prefix().toString()));
                }
                f.markup(u"=");
                f.attributeValue(declaration.namespaceUri());
            }
            const auto attributes = reader.attributes();
            for (const auto &attribute : attributes) {
                f.output() += u' ';
                f.name(attribute.qualifiedName(), colorAttribute);
                f.markup(u"=");
                f.attributeValue(attribute.value());
            }
            // The name is copied because the reader's views last only until the next readNext().
            stack.push_back({reader.qualifiedName().toString()});
            break;
        }
        case QXmlStreamReader::Characters: {
            // Text directly inside the pseudo root, such as line breaks between stanzas, is not
            // printed.
            if (stack.empty()) {
                break;
            }
            const auto text = reader.text();
            // Checked before the start tag is closed, so an element holding only whitespace prints
            // as "/>" in multi-line mode.
            if (f.multiLine() && text.trimmed().isEmpty()) {
                break;
            }
            closeStartTag();
            f.text(text);
            break;
        }
        case QXmlStreamReader::EndElement: {
            if (stack.empty()) {
                // The end of the pseudo root.
                return std::move(f.output());
            }
            // Popped first, so that the stack's size is again the element's own depth and its end
            // tag lines up with its start tag.
            const OpenElement element = std::move(stack.back());
            stack.pop_back();
            // No content was printed, so <a></a> is shortened to <a/> as well.
            if (element.startTagOpen) {
                f.markup(u"/>");
                break;
            }
            if (element.hasChildren) {
                f.newLine(qsizetype(stack.size()));
            }
            f.markup(u"</");
            f.name(element.qualifiedName, colorElement);
            f.markup(u">");
            break;
        }
        case QXmlStreamReader::Comment:
            beginChild();
            f.markup(QString(u"<!--"_s + reader.text().toString() + u"-->"_s));
            break;
        case QXmlStreamReader::ProcessingInstruction: {
            beginChild();
            QString pi = u"<?"_s + reader.processingInstructionTarget().toString();
            if (!reader.processingInstructionData().isEmpty()) {
                pi += u' ';
                pi += reader.processingInstructionData().toString();
            }
            pi += u"?>";
            f.markup(pi);
            break;
        }
        // A parse error arrives here as an invalid token; atEnd() then ends the loop.
        default:
            break;
        }
    }

    // The reader stopped inside the pseudo root: a parse error, or elements left open such as a
    // stream header.
    if (stack.empty()) {
        // Elements already formatted are dropped in favour of the whole original text.
        return xml.toString();
    }
    // A stream header ends here with its start tag still open, and it must close with ">" rather
    // than "/>".
    closeStartTag();
    return std::move(f.output());
}

} // namespace Korvi

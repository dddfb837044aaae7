// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviresourcepart_p.h"

#include <QList>
#include <QStringView>

namespace Korvi::Private {

namespace {

// Code points of the Default_Ignorable_Code_Point property, and the non-characters: never valid
// in a PRECIS string. Zero-width joiners are handled apart (they may follow a virama).
bool isIgnorableOrNonCharacter(char32_t c)
{
    struct Range
    {
        char32_t first;
        char32_t last;
    };
    static constexpr Range ranges[] = {
        {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C}, {0x115F, 0x1160},
        {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200B}, {0x200E, 0x200F},
        {0x202A, 0x202E}, {0x2060, 0x206F}, {0x3164, 0x3164}, {0xFDD0, 0xFDEF},
        {0xFE00, 0xFE0F}, {0xFEFF, 0xFEFF}, {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFF8},
        {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
    };
    if ((c & 0xFFFE) == 0xFFFE) {
        return true;
    }
    for (const auto &range : ranges) {
        if (c >= range.first && c <= range.last) {
            return true;
        }
    }
    return false;
}

// Conjoining Hangul jamo (leading, vowel and trailing), which PRECIS leaves out: precomposed
// syllables stand for them.
bool isOldHangulJamo(char32_t c)
{
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F)
        || (c >= 0xD7B0 && c <= 0xD7FF);
}

// The exceptions of RFC 5892 that are disallowed although their category would allow them.
bool isDisallowedException(char32_t c)
{
    return c == 0x0640 || c == 0x07FA || c == 0x302E || c == 0x302F || (c >= 0x3031 && c <= 0x3035)
        || c == 0x303B;
}

bool hasFreeformCategory(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
    case QChar::Separator_Space:
    case QChar::Symbol_Math:
    case QChar::Symbol_Currency:
    case QChar::Symbol_Modifier:
    case QChar::Symbol_Other:
    case QChar::Punctuation_Connector:
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_Close:
    case QChar::Punctuation_InitialQuote:
    case QChar::Punctuation_FinalQuote:
    case QChar::Punctuation_Other:
        return true;
    default:
        // Controls, format characters, line and paragraph separators, private use, surrogates
        // and unassigned code points.
        return false;
    }
}

} // namespace

std::optional<QString> enforcedResourcepart(const QString &text)
{
    if (text.isEmpty() || !text.isValidUtf16()) {
        return {};
    }
    // Width, case and directionality are left as they are; spaces become the ASCII space.
    auto mapped = text.toUcs4();
    for (auto &c : mapped) {
        if (c > 0x7F && QChar::category(char32_t(c)) == QChar::Separator_Space) {
            c = u' ';
        }
    }
    const auto normalized = QString::fromUcs4(reinterpret_cast<const char32_t *>(mapped.constData()), mapped.size())
                                .normalized(QString::NormalizationForm_C);
    const auto codePoints = normalized.toUcs4();
    for (qsizetype i = 0; i < codePoints.size(); ++i) {
        const char32_t c = codePoints.at(i);
        if (c == 0x200C || c == 0x200D) {
            // A zero-width (non-)joiner stands only after a virama.
            if (i == 0 || QChar::combiningClass(char32_t(codePoints.at(i - 1))) != 9) {
                return {};
            }
            continue;
        }
        if (isIgnorableOrNonCharacter(c) || isOldHangulJamo(c) || isDisallowedException(c)
            || !hasFreeformCategory(c)) {
            return {};
        }
    }
    if (normalized.toUtf8().size() > MaximumResourcepartSize) {
        return {};
    }
    return normalized;
}

} // namespace Korvi::Private

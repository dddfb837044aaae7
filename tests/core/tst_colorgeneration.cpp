// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicolorgeneration.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

class tst_ColorGeneration : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void generateRgb_data();
    void generateRgb();
};

void tst_ColorGeneration::generateRgb_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("red");
    QTest::addColumn<int>("green");
    QTest::addColumn<int>("blue");

    // Empty text is valid input and has a definite colour of its own.
    QTest::newRow("empty") << QString() << 127 << 121 << 0;
    QTest::newRow("abc") << u"abc"_s << 0 << 130 << 152;
    // Green is 118.80 before it is cut; rounding would give 119.
    QTest::newRow("truncated, not rounded") << u"admin"_s << 136 << 118 << 0;
    // The same letters in lower case give 0, 130, 152 in the row above, so callers that want one
    // colour for both spellings must fold the case themselves.
    QTest::newRow("case is not folded") << u"ABC"_s << 234 << 0 << 93;
}

void tst_ColorGeneration::generateRgb()
{
    QFETCH(QString, text);
    QFETCH(int, red);
    QFETCH(int, green);
    QFETCH(int, blue);

    const auto rgb = KorviColorGeneration::generateRgb(text);
    // QCOMPARE needs the same type on both sides, so each channel is cast to the int of its
    // column.
    QCOMPARE(int(rgb.red), red);
    QCOMPARE(int(rgb.green), green);
    QCOMPARE(int(rgb.blue), blue);
}

QTEST_GUILESS_MAIN(tst_ColorGeneration)
#include "tst_colorgeneration.moc"

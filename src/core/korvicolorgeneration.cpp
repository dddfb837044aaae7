// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvicolorgeneration.h"

#include <QCryptographicHash>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

namespace {

// Constants of the HSLuv reference implementation.
constexpr std::array<std::array<double, 3>, 3> XyzToLinearRgb = {{
    {3.240969941904521, -1.537383177570093, -0.498610760293},
    {-0.96924363628087, 1.87596750150772, 0.041555057407175},
    {0.055630079696993, -0.20397695888897, 1.056971514242878},
}};
constexpr double RefY = 1.0;
constexpr double RefU = 0.19783000664283;
constexpr double RefV = 0.46831999493879;
constexpr double Kappa = 903.2962962;
constexpr double Epsilon = 0.0088564516;

struct Line
{
    // A bound is the line v = slope * u + intercept, with chroma as the distance from the origin.
    double slope;
    double intercept;
};

// The six lines in the chroma-hue plane where one linear RGB channel reaches 0 or 1 at the given
// lightness.
std::array<Line, 6> gamutBounds(double lightness)
{
    const double sub1 = std::pow(lightness + 16.0, 3.0) / 1560896.0;
    // The two formulas meet at lightness 8, where both give about 0.008856, so the bounds do not
    // jump at the switch.
    const double sub2 = sub1 > Epsilon ? sub1 : lightness / Kappa;
    std::array<Line, 6> bounds {};
    for (std::size_t channel = 0; channel < 3; ++channel) {
        const double m1 = XyzToLinearRgb[channel][0];
        const double m2 = XyzToLinearRgb[channel][1];
        const double m3 = XyzToLinearRgb[channel][2];
        for (int t = 0; t < 2; ++t) {
            const double top1 = (284517.0 * m1 - 94839.0 * m3) * sub2;
            const double top2 = (838422.0 * m3 + 769860.0 * m2 + 731718.0 * m1) * lightness * sub2
                - 769860.0 * t * lightness;
            const double bottom = (632260.0 * m3 - 126452.0 * m2) * sub2 + 126452.0 * t;
            // The limit 0 of a channel goes to the even index and the limit 1 to the odd one: the
            // third channel (2) fills entries 4 and 5.
            bounds[channel * 2 + std::size_t(t)] = {top1 / bottom, top2 / bottom};
        }
    }
    return bounds;
}

// Follows a ray from the origin at the hue's angle; the nearest bound it crosses is the largest
// chroma that sRGB can show. The lightness must lie strictly between 0 and 100, which hsluvToRgb()
// ensures.
double maxChromaForLightnessAndHue(double lightness, double hueDegrees)
{
    const double hueRadians = hueDegrees / 360.0 * 2.0 * std::numbers::pi;
    double minLength = std::numeric_limits<double>::max();
    for (const Line &bound : gamutBounds(lightness)) {
        // Solves length * sin = slope * length * cos + intercept for the length.
        const double length
            = bound.intercept / (std::sin(hueRadians) - bound.slope * std::cos(hueRadians));
        // A negative length is a crossing behind the origin, in the opposite hue, and does not
        // limit this one.
        if (length >= 0.0) {
            minLength = std::min(minLength, length);
        }
    }
    return minLength;
}

double lightnessToY(double lightness)
{
    // The dark end is linear and the rest a cube: lightness 50 gives (66 / 116)^3, about 0.184.
    if (lightness <= 8.0) {
        return RefY * lightness / Kappa;
    }
    return RefY * std::pow((lightness + 16.0) / 116.0, 3.0);
}

double fromLinear(double channel)
{
    // The linear part also takes slightly negative channels, so pow() is not given a negative
    // base, which would yield NaN.
    if (channel <= 0.0031308) {
        return 12.92 * channel;
    }
    return 1.055 * std::pow(channel, 1.0 / 2.4) - 0.055;
}

std::array<double, 3> hsluvToRgb(double hue, double saturation, double lightness)
{
    // HSLuv to LCh(uv).
    double chroma = 0.0;
    // At both ends the chroma stays 0, giving plain black or white, because the bounds degenerate
    // there and the division for them could be 0 / 0.
    if (lightness > 99.9999999) {
        lightness = 100.0;
    } else if (lightness < 0.00000001) {
        lightness = 0.0;
    } else {
        // Saturation is a percentage of the largest chroma, so 100 lands exactly on the gamut's
        // edge.
        chroma = maxChromaForLightnessAndHue(lightness, hue) / 100.0 * saturation;
    }

    // LCh(uv) to CIELUV.
    const double hueRadians = hue / 360.0 * 2.0 * std::numbers::pi;
    const double u = std::cos(hueRadians) * chroma;
    const double v = std::sin(hueRadians) * chroma;

    // CIELUV to CIE XYZ (D65).
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    // Black would divide by zero here; x, y and z simply stay 0.
    if (lightness != 0.0) {
        const double varU = u / (13.0 * lightness) + RefU;
        const double varV = v / (13.0 * lightness) + RefV;
        y = lightnessToY(lightness);
        x = 0.0 - (9.0 * y * varU) / ((varU - 4.0) * varV - varU * varV);
        z = (9.0 * y - 15.0 * varV * y - varV * x) / (3.0 * varV);
    }

    // CIE XYZ to sRGB.
    std::array<double, 3> rgb {};
    for (std::size_t channel = 0; channel < 3; ++channel) {
        const auto &row = XyzToLinearRgb[channel];
        rgb[channel] = fromLinear(row[0] * x + row[1] * y + row[2] * z);
    }
    return rgb;
}

quint8 toChannel(double value)
{
    // Truncated, not rounded, as every other client does.
    return quint8(std::clamp(value, 0.0, 1.0) * 255.0);
}

} // namespace

KorviColorGeneration::Rgb KorviColorGeneration::generateRgb(QStringView text)
{
    // SHA-1 yields 20 bytes even for empty text, so the two reads below are in range.
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1);
    const auto low = quint8(digest.at(0));
    const auto high = quint8(digest.at(1));
    // The first two bytes form a little-endian number. Dividing by 65536 and not 65535 keeps the
    // hue below 360: bytes 0x00 and 0x80 give 32768 / 65536 * 360 = 180.
    const double hue = double(low + 256 * high) / 65536.0 * 360.0;

    // Saturation and lightness are fixed, so identifiers differ by hue alone.
    const auto rgb = hsluvToRgb(hue, 100.0, 50.0);
    return {toChannel(rgb[0]), toChannel(rgb[1]), toChannel(rgb[2])};
}

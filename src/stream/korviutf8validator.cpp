// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviutf8validator_p.h"

#include <cstring>

namespace Korvi::Private {

qsizetype Utf8Validator::check(QByteArrayView data)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.data());
    const qsizetype size = data.size();
    // Where the sequence being read began; 0 stands for an earlier read as well.
    qsizetype sequenceStart = 0;
    qsizetype i = 0;
    while (i < size) {
        if (m_pending > 0) {
            const uchar byte = bytes[i];
            if (byte < m_low || byte > m_high) {
                return sequenceStart;
            }
            m_low = 0x80;
            m_high = 0xbf;
            --m_pending;
            ++i;
            continue;
        }

        // Streams are mostly ASCII: skip it eight bytes at a time.
        while (size - i >= 8) {
            quint64 word;
            std::memcpy(&word, bytes + i, sizeof word);
            if (word & 0x8080808080808080ULL) {
                break;
            }
            i += 8;
        }
        while (i < size && bytes[i] < 0x80) {
            ++i;
        }
        if (i == size) {
            break;
        }

        // A lead byte: the length of its sequence and the range of its second byte (Unicode,
        // table 3-7 of well-formed byte sequences).
        const uchar lead = bytes[i];
        sequenceStart = i;
        if (lead >= 0xc2 && lead <= 0xdf) {
            m_pending = 1;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            m_pending = 2;
            if (lead == 0xe0) {
                m_low = 0xa0;
            } else if (lead == 0xed) {
                m_high = 0x9f;
            }
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            m_pending = 3;
            if (lead == 0xf0) {
                m_low = 0x90;
            } else if (lead == 0xf4) {
                m_high = 0x8f;
            }
        } else {
            return i;
        }
        ++i;
    }
    return size;
}

} // namespace Korvi::Private

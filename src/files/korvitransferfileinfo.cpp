// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvitransferfileinfo.h"

#include "korvidom_p.h"
#include "korvifilename_p.h"
#include "korviutils.h"
#include "korviutils_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

// Describes a file offered for transfer and converts the description from and to the "file"
// element. parse reports no failure: a rejected name is stored as empty and an unreadable size as
// 0, and toXml leaves such values out again. isNull tells whether nothing at all is described,
// which lets the enclosing IQ skip the element. Copies share the data until one of them is
// changed.
class KorviTransferFileInfoPrivate : public QSharedData
{
public:
    QDateTime date;
    QByteArray hash;
    QString name;
    QString description;
    qint64 size = 0;
};

KorviTransferFileInfo::KorviTransferFileInfo()
    : d(new KorviTransferFileInfoPrivate)
{ }

KorviTransferFileInfo::KorviTransferFileInfo(const KorviTransferFileInfo &) = default;
KorviTransferFileInfo::KorviTransferFileInfo(KorviTransferFileInfo &&) noexcept = default;
KorviTransferFileInfo::~KorviTransferFileInfo() = default;
KorviTransferFileInfo &KorviTransferFileInfo::operator=(const KorviTransferFileInfo &) = default;
KorviTransferFileInfo &KorviTransferFileInfo::operator=(KorviTransferFileInfo &&) noexcept = default;

QDateTime KorviTransferFileInfo::date() const
{
    return d->date;
}

void KorviTransferFileInfo::setDate(const QDateTime &date)
{
    d->date = date;
}

QByteArray KorviTransferFileInfo::hash() const
{
    return d->hash;
}

void KorviTransferFileInfo::setHash(const QByteArray &hash)
{
    d->hash = hash;
}

QString KorviTransferFileInfo::name() const
{
    return d->name;
}

void KorviTransferFileInfo::setName(const QString &name)
{
    d->name = name;
}

QString KorviTransferFileInfo::description() const
{
    return d->description;
}

void KorviTransferFileInfo::setDescription(const QString &description)
{
    d->description = description;
}

qint64 KorviTransferFileInfo::size() const
{
    return d->size;
}

void KorviTransferFileInfo::setSize(qint64 size)
{
    d->size = size;
}

bool KorviTransferFileInfo::isNull() const
{
    return d->date.isNull() && d->description.isEmpty() && d->hash.isEmpty() && d->name.isEmpty()
        && d->size == 0;
}

void KorviTransferFileInfo::parse(const QDomElement &element)
{
    d->date = KorviUtils::datetimeFromString(element.attribute(u"date"_s));
    // Two hex digits make one byte, so the 32 digits of an MD5 become 16 raw bytes, the form that
    // the transfer job compares with its own digest. Without the attribute the hash is empty and
    // that comparison is skipped.
    d->hash = QByteArray::fromHex(element.attribute(u"hash"_s).toLatin1());
    d->name = safeFilename(element.attribute(u"name"_s)).value_or(QString());
    // A size that is not a number must not fail the offer; it counts as unknown, and the transfer
    // then runs until the sender closes.
    d->size = parseInt<qint64>(element.attribute(u"size"_s)).value_or(0);
    d->description = firstChildElement(element, u"desc").text();
}

void KorviTransferFileInfo::toXml(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(u"file", u"http://jabber.org/protocol/si/profile/file-transfer");
    // Stricter than the test in isNull(): a date that is set but not valid counts there, yet is
    // not written.
    if (d->date.isValid()) {
        w.writeAttribute(u"date", formatXmlDateTime(d->date));
    }
    if (!d->hash.isEmpty()) {
        w.writeAttribute(u"hash", QString::fromLatin1(d->hash.toHex()));
    }
    if (!d->name.isEmpty()) {
        w.writeAttribute(u"name", d->name);
    }
    // An unknown size is left out, not written as 0, so that the peer does not take the file for
    // an empty one.
    if (d->size > 0) {
        w.writeAttribute(u"size", QString::number(d->size));
    }
    if (!d->description.isEmpty()) {
        w.writeTextOrEmptyElement(u"desc", d->description);
    }
    w.writeEndElement();
}

bool KorviTransferFileInfo::operator==(const KorviTransferFileInfo &other) const
{
    return d->size == other.d->size && d->hash == other.d->hash && d->name == other.d->name;
}

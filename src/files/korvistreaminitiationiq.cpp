// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvistreaminitiationiq.h"

#include "korvidataform_p.h"
#include "korvidom_p.h"
#include "korvixmlwriter_p.h"

#include <QDomElement>

using namespace Qt::Literals::StringLiterals;
using namespace Korvi::Private;

namespace {

// Converts a stream initiation offer or answer between its XML form and plain values.
// parseElementFromChild replaces the stored values with those of a received IQ, and
// toXmlElementFromChild writes back the ones that are set. The file description and the
// negotiation form read and write their own content; this code finds them and places them inside
// "si". The values live in an implicitly shared private object, so copying an IQ is cheap until a
// setter detaches the copy.
constexpr QStringView SiNs = u"http://jabber.org/protocol/si";
// Serves twice: as the value of the "profile" attribute and as the namespace of the "file" child.
constexpr QStringView FileTransferNs = u"http://jabber.org/protocol/si/profile/file-transfer";
constexpr QStringView FeatureNegNs = u"http://jabber.org/protocol/feature-neg";

} // namespace

class KorviStreamInitiationIqPrivate : public QSharedData
{
public:
    KorviDataForm featureForm;
    KorviTransferFileInfo fileInfo;
    QString mimeType;
    KorviStreamInitiationIq::Profile profile = KorviStreamInitiationIq::NoProfile;
    QString siId;
};

KorviStreamInitiationIq::KorviStreamInitiationIq()
    : KorviIq(KorviIq::Get)
    , d(new KorviStreamInitiationIqPrivate)
{ }

KorviStreamInitiationIq::KorviStreamInitiationIq(const KorviStreamInitiationIq &) = default;
// A move takes the shared data along, so the source may afterwards only be assigned to or
// destroyed.
KorviStreamInitiationIq::KorviStreamInitiationIq(KorviStreamInitiationIq &&) noexcept = default;
KorviStreamInitiationIq::~KorviStreamInitiationIq() = default;
KorviStreamInitiationIq &KorviStreamInitiationIq::operator=(const KorviStreamInitiationIq &)
    = default;
KorviStreamInitiationIq &KorviStreamInitiationIq::operator=(KorviStreamInitiationIq &&) noexcept
    = default;

KorviDataForm KorviStreamInitiationIq::featureForm() const
{
    return d->featureForm;
}

void KorviStreamInitiationIq::setFeatureForm(const KorviDataForm &form)
{
    d->featureForm = form;
}

KorviTransferFileInfo KorviStreamInitiationIq::fileInfo() const
{
    return d->fileInfo;
}

void KorviStreamInitiationIq::setFileInfo(const KorviTransferFileInfo &fileInfo)
{
    d->fileInfo = fileInfo;
}

QString KorviStreamInitiationIq::mimeType() const
{
    return d->mimeType;
}

void KorviStreamInitiationIq::setMimeType(const QString &mimeType)
{
    d->mimeType = mimeType;
}

KorviStreamInitiationIq::Profile KorviStreamInitiationIq::profile() const
{
    return d->profile;
}

void KorviStreamInitiationIq::setProfile(Profile profile)
{
    d->profile = profile;
}

QString KorviStreamInitiationIq::siId() const
{
    return d->siId;
}

void KorviStreamInitiationIq::setSiId(const QString &id)
{
    d->siId = id;
}

bool KorviStreamInitiationIq::isStreamInitiationIq(const QDomElement &element)
{
    return iqPayloadXmlTag(element) == PayloadXmlTag;
}

void KorviStreamInitiationIq::parseElementFromChild(const QDomElement &element)
{
    // Looked up by name alone; isStreamInitiationIq is the test that also covers the namespace.
    const auto si = firstChildElement(element, u"si");
    d->siId = si.attribute(u"id"_s);
    d->mimeType = si.attribute(u"mime-type"_s);
    // Another profile, or none, becomes NoProfile and its text is not kept, so it cannot be
    // written back.
    d->profile = si.attribute(u"profile"_s) == FileTransferNs ? FileTransfer : NoProfile;
    const auto feature = firstChildElement(si, u"feature", FeatureNegNs);
    // A missing "feature" child and a form that cannot be parsed both end as a default form;
    // neither fails the IQ.
    d->featureForm = (feature.isNull() ? std::nullopt : parseDataFormChild(feature))
                         .value_or(KorviDataForm());
    // Reset first, so that an object parsed a second time does not keep the file of the earlier
    // IQ.
    d->fileInfo = KorviTransferFileInfo();
    const auto file = firstChildElement(si, u"file", FileTransferNs);
    if (!file.isNull()) {
        d->fileInfo.parse(file);
    }
}

void KorviStreamInitiationIq::toXmlElementFromChild(QXmlStreamWriter *writer) const
{
    XmlWriter w(writer);
    w.writeStartElement(PayloadXmlTag.tag, SiNs);
    if (!d->siId.isEmpty()) {
        w.writeAttribute(u"id", d->siId);
    }
    if (!d->mimeType.isEmpty()) {
        w.writeAttribute(u"mime-type", d->mimeType);
    }
    if (d->profile == FileTransfer) {
        w.writeAttribute(u"profile", FileTransferNs);
    }
    if (!d->fileInfo.isNull()) {
        d->fileInfo.toXml(writer);
    }
    if (!d->featureForm.isNull()) {
        w.writeStartElement(u"feature", FeatureNegNs);
        d->featureForm.toXml(writer);
        w.writeEndElement();
    }
    w.writeEndElement();
}

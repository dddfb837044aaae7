// SPDX-License-Identifier: LGPL-2.1-or-later
// Data forms read from the stream: every "x" element in "jabber:x:data", at any depth, read as a
// generic form and as each typed form. The generic form read from what it wrote must hold the
// same fields with the same values (a single value without a "value" child is an empty text that
// is set, as it was); each typed form written, read back and written again must give the same
// fields, so that no option it took (an empty title too) is lost in a hop. The written XML is
// checked as every writer's is.
//
// Input: the stream's bytes after the header.
#include "korvicontactaddresses.h"
#include "korvidataform.h"
#include "korvidataformbase.h"
#include "korvifuzz.h"
#include "korvimucroomconfig.h"
#include "korvimucroominfo.h"
#include "korvimucvoicerequest.h"
#include "korvipubsubmetadata.h"
#include "korvipubsubnodeconfig.h"
#include "korvipubsubsubauthorization.h"
#include "korvipubsubsubscribeoptions.h"

#include <QXmlStreamWriter>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr qsizetype MaximumElements = 4;
constexpr int MaximumForms = 8;

QByteArray written(const KorviDataForm &form)
{
    return KorviFuzz::writeXml(form);
}

// Everything a field carries that its element writes back (the media size and sources are
// normalised by design: sizes below 1 and unknown content types are not written).
QString describe(const KorviDataForm::Field &field)
{
    QStringList parts {QString::number(field.type()), field.key(), field.label(),
                       field.description(), field.isRequired() ? u"required"_s : QString()};
    const auto value = field.value();
    if (value.typeId() == QMetaType::QString) {
        parts << (value.toString().isNull() ? u"null"_s : u"text "_s + value.toString());
    } else {
        parts << value.toStringList().join(u'\x01') << value.toString();
    }
    for (const auto &[label, option] : field.options()) {
        parts << label << option;
    }
    return parts.join(u'\x02');
}

QString describe(const KorviDataForm &form)
{
    QStringList parts {QString::number(form.type()), form.title(), form.instructions()};
    for (const auto &field : form.constFields()) {
        parts << describe(field);
    }
    return parts.join(u'\x03');
}

KorviDataForm readForm(const QDomElement &element)
{
    KorviDataForm form;
    form.parse(element);
    return form;
}

template<typename T> void checkTypedForm(const char *what, const KorviDataForm &received)
{
    T typed;
    KorviDataFormBase::fromDataForm(received, typed);
    const auto sent = typed.toDataForm();
    const auto bytes = written(sent);
    if (bytes.isEmpty()) {
        return;
    }
    T again;
    KorviDataFormBase::fromDataForm(readForm(KorviFuzz::readBack(what, bytes)), again);
    KorviFuzz::checkSameValue(what, describe(sent), describe(again.toDataForm()));
}

void checkForm(const QDomElement &element)
{
    const auto form = readForm(element);
    if (form.isNull()) {
        return;
    }
    KorviFuzz::checkRoundTrip("data form", element, [](const QDomElement &e) {
        return std::optional(written(readForm(e)));
    });
    const auto again = readForm(KorviFuzz::readBack("data form", written(form)));
    KorviFuzz::checkSameValue("a data form reads back with other values", describe(form),
                              describe(again));

    checkTypedForm<KorviPubSubNodeConfig>("pubsub node config", form);
    checkTypedForm<KorviPubSubPublishOptions>("pubsub publish options", form);
    checkTypedForm<KorviPubSubSubscribeOptions>("pubsub subscribe options", form);
    checkTypedForm<KorviPubSubMetadata>("pubsub metadata", form);
    checkTypedForm<KorviPubSubSubAuthorization>("pubsub subscription authorization", form);
    checkTypedForm<KorviMucRoomConfig>("muc room config", form);
    checkTypedForm<KorviMucRoomInfo>("muc room info", form);
    checkTypedForm<KorviMucVoiceRequest>("muc voice request", form);
    checkTypedForm<KorviContactAddresses>("contact addresses", form);
}

void testOne(const QByteArray &input)
{
    if (KorviFuzz::hasNamesBeyondAscii(input)) {
        return;
    }
    const auto stream = KorviFuzz::readStream(input);
    int budget = MaximumForms;
    const auto isForm = [](const QDomElement &e) {
        return e.localName() == u"x" && e.namespaceURI() == u"jabber:x:data";
    };
    for (const auto &element : stream.elements.mid(0, MaximumElements)) {
        KorviFuzz::forEachMatching(element, isForm, budget, checkForm);
    }
}

} // namespace

KORVI_FUZZ_HARNESS(testOne)

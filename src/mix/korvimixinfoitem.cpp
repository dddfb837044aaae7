// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimixinfoitem.h"

#include "korvidataformbase.h"
#include "korvimixconfigitem_p.h"

#include <QDomElement>
#include <QXmlStreamWriter>

using FieldType = KorviDataForm::Field::Type;

namespace {

// Converts the information form of a MIX channel to and from a name, a description and a list of
// contacts. parsePayload clears the private object, lets the form parse the XML and has parseForm
// pick out the known fields; serializePayload builds a form from the object and adds the form
// type. Recognising an item and reading text fields are left to the helpers shared with the
// configuration item.
constexpr QStringView CoreFormType = u"urn:xmpp:mix:core:1";
constexpr auto NameField = u"Name";
constexpr auto DescriptionField = u"Description";
constexpr auto ContactField = u"Contact";

} // namespace

class KorviMixInfoItemPrivate final : public QSharedData, public KorviDataFormBase
{
public:
    KorviDataForm::Type dataFormType = KorviDataForm::None;
    QString name;
    QString description;
    QList<QString> contactJids;

    QString formType() const override { return CoreFormType.toString(); }

    void parseForm(const KorviDataForm &form) override
    {
        for (const auto &field : form.fields()) {
            const auto key = field.key();
            if (key == NameField) {
                // presentText turns a field without value into an empty string that is not null,
                // so serializeForm writes the field again; a field that was absent stays null and
                // is left out.
                name = Korvi::Private::presentText(field);
            } else if (key == DescriptionField) {
                description = Korvi::Private::presentText(field);
            } else if (key == ContactField) {
                contactJids = field.value().toStringList();
            }
        }
    }

    void serializeForm(KorviDataForm &form) const override
    {
        serializeIfNotNull(form, FieldType::TextSingle, NameField, name);
        serializeIfNotNull(form, FieldType::TextSingle, DescriptionField, description);
        serializeIfNotEmpty(form, FieldType::JidMulti, ContactField, contactJids);
    }
};

KorviMixInfoItem::KorviMixInfoItem()
    : d(new KorviMixInfoItemPrivate)
{ }
KorviMixInfoItem::KorviMixInfoItem(const KorviMixInfoItem &) = default;
KorviMixInfoItem::KorviMixInfoItem(KorviMixInfoItem &&) noexcept = default;
KorviMixInfoItem::~KorviMixInfoItem() = default;
KorviMixInfoItem &KorviMixInfoItem::operator=(const KorviMixInfoItem &) = default;
KorviMixInfoItem &KorviMixInfoItem::operator=(KorviMixInfoItem &&) noexcept = default;

KorviDataForm::Type KorviMixInfoItem::formType() const
{
    return d->dataFormType;
}

void KorviMixInfoItem::setFormType(KorviDataForm::Type formType)
{
    d->dataFormType = formType;
}

// The reference points into the shared private object, so it must not be kept beyond a change to
// the item or its destruction.
const QString &KorviMixInfoItem::name() const
{
    return d->name;
}

void KorviMixInfoItem::setName(QString name)
{
    d->name = std::move(name);
}

const QString &KorviMixInfoItem::description() const
{
    return d->description;
}

void KorviMixInfoItem::setDescription(QString description)
{
    d->description = std::move(description);
}

const QList<QString> &KorviMixInfoItem::contactJids() const
{
    return d->contactJids;
}

void KorviMixInfoItem::setContactJids(QList<QString> contactJids)
{
    d->contactJids = std::move(contactJids);
}

bool KorviMixInfoItem::isItem(const QDomElement &itemElement)
{
    return Korvi::Private::isMixFormItem(itemElement, CoreFormType);
}

void KorviMixInfoItem::parsePayload(const QDomElement &payloadElement)
{
    // parseForm assigns only fields that are present. Without this reset, a form lacking
    // "Description" would leave the description of the form read before.
    d->dataFormType = KorviDataForm::None;
    d->name = QString();
    d->description = QString();
    d->contactJids.clear();
    KorviDataForm form;
    form.parse(payloadElement);
    d->dataFormType = form.type();
    d->parseForm(form);
}

void KorviMixInfoItem::serializePayload(QXmlStreamWriter *writer) const
{
    auto form = d->toDataForm();
    // The type lives outside the fields that serializeForm adds, so it is set separately before
    // writing.
    form.setType(d->dataFormType);
    form.toXml(writer);
}

// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korvidiscoidentity.h"
#include "korvierror.h"
#include "korviglobal.h"
#include "korvixmltag.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>
#include <variant>

class QDomElement;
class QXmlStreamWriter;

namespace Korvi::Disco {

// Why an entity's announced capabilities (XEP-0115) do not verify against its disco#info answer;
// the detail of the KorviError of KorviDiscoInfo::verifyEntityCapabilities().
enum class CapabilitiesError {
    // The answer hashes to another verification value.
    Mismatch,
    // The answer cannot be verified at all: it repeats an identity, a feature or a form type, or
    // holds an extension form without a hidden FORM_TYPE field of one value.
    IllFormed,
};

} // namespace Korvi::Disco

// The answer to a disco#info query (XEP-0030): the identities, features and extension forms
// (XEP-0128) of an entity or of one of its nodes, and the entity capabilities verification value
// (XEP-0115) computed from them. A plain value.
class KORVICORE_EXPORT KorviDiscoInfo
{
public:
    static constexpr KorviXmlTag XmlTag {u"query", u"http://jabber.org/protocol/disco#info"};

    // The "node" attribute of the query; empty for the entity itself.
    QString node() const { return m_node; }
    void setNode(const QString &node) { m_node = node; }

    QList<KorviDiscoIdentity> identities() const { return m_identities; }
    void setIdentities(const QList<KorviDiscoIdentity> &identities) { m_identities = identities; }

    // The feature namespaces, as read or set (duplicates and empty strings included).
    QList<QString> features() const { return m_features; }
    void setFeatures(const QList<QString> &features) { m_features = features; }

    // The extension forms.
    QList<KorviDataForm> dataForms() const { return m_dataForms; }
    void setDataForms(const QList<KorviDataForm> &dataForms) { m_dataForms = dataForms; }

    // A copy of the first form whose form type is exactly `formType`; nothing when none is.
    std::optional<KorviDataForm> dataForm(QStringView formType) const;

    // The raw 20-byte SHA-1 verification value of the answer as toXml() writes it: each identity
    // and each feature once, the forms of a type other than None, each form value as the text of
    // its "value" element. For an answer read, those are the texts as received (a boolean sent as
    // "1" is hashed and written as "1"), so that the value verifies what the entity announced
    // and stays the same when the answer is cached or relayed and written again. Base64-encoded
    // it is the "ver" of a presence.
    QByteArray calculateEntityCapabilitiesHash() const;

    // Checks the verification value an entity announced (raw bytes, not Base64) against this
    // answer read from it. A KorviError with a Korvi::Disco::CapabilitiesError detail when they
    // differ, and also when the answer is ill-formed for hashing, whatever value was announced:
    // such an answer must not be taken for the capabilities of everyone who announces it.
    std::variant<Korvi::Success, KorviError>
    verifyEntityCapabilities(QByteArrayView verificationValue) const;

    // Reads a query element (its name and namespace are not checked): the "node" attribute, the
    // valid "identity" children and the "var" of every "feature" child in the disco#info namespace
    // (an empty one for a "feature" without it), and every "x" child in "jabber:x:data". Always
    // gives a value.
    static std::optional<KorviDiscoInfo> fromDom(const QDomElement &element);
    // Writes the "query" element in the disco#info namespace: the node when not empty, each
    // identity and each feature once in list order, then the forms (one of type None writes
    // nothing).
    void toXml(QXmlStreamWriter *writer) const;

private:
    QString m_node;
    QList<KorviDiscoIdentity> m_identities;
    QList<QString> m_features;
    QList<KorviDataForm> m_dataForms;
};

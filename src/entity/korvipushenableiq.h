// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korvidataform.h"
#include "korviiq.h"

#include <QSharedDataPointer>

class KorviPushEnableIqPrivate;

// Push notifications (XEP-0357): asks the own server to start ("enable") or stop ("disable")
// sending push notifications for this client to a push service, given by its JID and a node.
// Set the type (set) before sending; a new IQ is a get.
class KORVICORE_EXPORT KorviPushEnableIq : public KorviIq
{
public:
    enum Mode : quint8 {
        Disable,
        Enable,
    };

    // A get IQ with a fresh id: disable, empty JID and node, no form.
    KorviPushEnableIq();
    KorviPushEnableIq(const KorviPushEnableIq &);
    KorviPushEnableIq(KorviPushEnableIq &&) noexcept;
    ~KorviPushEnableIq() override;
    KorviPushEnableIq &operator=(const KorviPushEnableIq &);
    KorviPushEnableIq &operator=(KorviPushEnableIq &&) noexcept;

    // The JID of the push service.
    QString jid() const;
    void setJid(const QString &jid);

    // The node on the push service.
    QString node() const;
    void setNode(const QString &node);

    Mode mode() const;
    void setMode(Mode mode);

    // The options sent with an enable request (publish options of the push service); a form of
    // type None writes nothing. Never written when disabling.
    KorviDataForm dataForm() const;
    void setDataForm(const KorviDataForm &form);

    // True for an "iq" element (of any type) whose first child element is "enable" or "disable"
    // in "urn:xmpp:push:0".
    static bool isPushEnableIq(const QDomElement &element);

    // Reads the first child element when it is in "urn:xmpp:push:0" ("enable" enables, any other
    // name disables); a child in another namespace changes nothing.
    void parseElementFromChild(const QDomElement &element) override;
    // Writes "enable" or "disable" with the attributes "jid" and "node", also when empty.
    void toXmlElementFromChild(QXmlStreamWriter *writer) const override;

private:
    QSharedDataPointer<KorviPushEnableIqPrivate> d;
};

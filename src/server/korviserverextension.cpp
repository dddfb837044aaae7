// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korviserverextension.h"

#include "korviserver.h"

#include <QMetaClassInfo>
#include <QPointer>

// Supplies neutral defaults, so that a subclass overrides only what it takes part in. The one
// piece of state kept here is the link to the server, which setServer() stores and server() reads.
class KorviServerExtensionPrivate
{
public:
    // Becomes null by itself when the server is destroyed; QObject clears such pointers before
    // deleting children, so an extension destroyed as the server's child already reads null.
    QPointer<KorviServer> server;
};

KorviServerExtension::KorviServerExtension()
    : KorviLoggable(nullptr)
    , d(std::make_unique<KorviServerExtensionPrivate>())
{ }

KorviServerExtension::~KorviServerExtension() = default;

QString KorviServerExtension::extensionName() const
{
    // indexOfClassInfo() searches from the most derived class towards the base classes.
    const auto *meta = metaObject();
    // metaObject() is virtual, but a subclass without Q_OBJECT reports its base's, and so its
    // base's name.
    const int index = meta->indexOfClassInfo("ExtensionName");
    if (index < 0) {
        return {};
    }
    // Each byte becomes one character, so a UTF-8 name beyond ASCII would come out garbled.
    return QString::fromLatin1(meta->classInfo(index).value());
}

int KorviServerExtension::extensionPriority() const
{
    return 0;
}

QStringList KorviServerExtension::discoveryFeatures() const
{
    return {};
}

QStringList KorviServerExtension::discoveryItems() const
{
    return {};
}

bool KorviServerExtension::handleStanza(const QDomElement &)
{
    return false;
}

QSet<QString> KorviServerExtension::presenceSubscribers(const QString &)
{
    return {};
}

QSet<QString> KorviServerExtension::presenceSubscriptions(const QString &)
{
    return {};
}

bool KorviServerExtension::start()
{
    return true;
}

void KorviServerExtension::stop() { }

KorviServer *KorviServerExtension::server() const
{
    return d->server;
}

void KorviServerExtension::setServer(KorviServer *server)
{
    // Stores the link only; the parent is not changed here.
    d->server = server;
}

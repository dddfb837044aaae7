// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtPlugin>

class KorviServerExtension;

// What a server plug-in offers: extensions made by key. The caller owns what createExtension()
// returns; null for a key the plug-in cannot make.
class KorviServerPluginInterface
{
public:
    virtual KorviServerExtension *createExtension(const QString &key) = 0;
    virtual QStringList extensionKeys() const = 0;
};

#define KorviServerPluginInterface_iid "com.codeyard.korvi.ServerPlugin/1.0"
Q_DECLARE_INTERFACE(KorviServerPluginInterface, KorviServerPluginInterface_iid)

// The base of a static Qt plug-in that adds extensions to every KorviServer of the application.
// The server asks each such plug-in linked in (Q_IMPORT_PLUGIN) for its keys the first time it
// needs its extension list, and adds an extension for each key:
//
//     class MyPlugin : public KorviServerPlugin
//     {
//         Q_OBJECT
//         Q_PLUGIN_METADATA(IID KorviServerPluginInterface_iid)
//         Q_INTERFACES(KorviServerPluginInterface)
//     public:
//         KorviServerExtension *createExtension(const QString &key) override;
//         QStringList extensionKeys() const override;
//     };
class KORVICORE_EXPORT KorviServerPlugin : public QObject, public KorviServerPluginInterface
{
    Q_OBJECT
    Q_INTERFACES(KorviServerPluginInterface)

public:
    KorviServerExtension *createExtension(const QString &key) override = 0;
    QStringList extensionKeys() const override = 0;
};

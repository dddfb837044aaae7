// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

#include "korviglobal.h"
#include "korvixmltag.h"

#include <QList>
#include <QMimeType>
#include <QSharedDataPointer>
#include <QSize>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <QVariant>

#include <optional>
#include <utility>

class QDomElement;
class QXmlStreamWriter;

class KorviDataFormBase;
class KorviDataFormPrivate;
class KorviDataFormFieldPrivate;
class KorviDataFormMediaPrivate;
class KorviDataFormMediaSourcePrivate;

// A generic XEP-0004 data form: the "x" element in "jabber:x:data" that many protocol extensions
// carry (service discovery extensions, node configuration, room configuration, registration, ...).
// Typed forms convert to and from it through KorviDataFormBase.
class KORVICORE_EXPORT KorviDataForm
{
public:
    static constexpr KorviXmlTag XmlTag = {u"x", u"jabber:x:data"};

    // The form's "type" attribute; None stands for a missing or empty attribute.
    enum Type {
        None,
        Form,
        Submit,
        Cancel,
        Result,
    };

    // Where a field points to media (XEP-0221): one URI with its content type.
    class KORVICORE_EXPORT MediaSource
    {
    public:
        MediaSource();
        MediaSource(const QUrl &uri, const QMimeType &contentType);
        MediaSource(const MediaSource &);
        MediaSource(MediaSource &&) noexcept;
        ~MediaSource();
        MediaSource &operator=(const MediaSource &);
        MediaSource &operator=(MediaSource &&) noexcept;

        QUrl uri() const;
        void setUri(const QUrl &uri);

        QMimeType contentType() const;
        void setContentType(const QMimeType &contentType);

        bool operator==(const MediaSource &other) const;
        bool operator!=(const MediaSource &other) const { return !(*this == other); }

    private:
        QSharedDataPointer<KorviDataFormMediaSourcePrivate> d;
    };

    // The older view of a field's media: a size and (content type name, URI text) pairs.
    class KORVICORE_EXPORT Media
    {
    public:
        Media();
        Media(const Media &);
        Media(Media &&) noexcept;
        ~Media();
        Media &operator=(const Media &);
        Media &operator=(Media &&) noexcept;

        int width() const;
        void setWidth(int width);

        int height() const;
        void setHeight(int height);

        QList<std::pair<QString, QString>> uris() const;
        void setUris(const QList<std::pair<QString, QString>> &uris);

        // True when there are no URIs.
        bool isNull() const;

    private:
        QSharedDataPointer<KorviDataFormMediaPrivate> d;
    };

    // One field of a form. The value is a bool for Boolean fields, a QStringList for the
    // multi-valued types (JidMulti, ListMulti, TextMulti) and a QString otherwise; the setter
    // takes any variant, which is converted when the field is written.
    class KORVICORE_EXPORT Field
    {
    public:
        enum Type {
            Boolean,
            Fixed,
            Hidden,
            JidMulti,
            JidSingle,
            ListMulti,
            ListSingle,
            TextMulti,
            TextPrivate,
            TextSingle,
        };

        Field(Type type = TextSingle, const QString &key = {}, const QVariant &value = {},
              bool required = false, const QString &label = {}, const QString &description = {},
              const QList<std::pair<QString, QString>> &options = {});
        Field(const Field &);
        Field(Field &&) noexcept;
        ~Field();
        Field &operator=(const Field &);
        Field &operator=(Field &&) noexcept;

        Type type() const;
        void setType(Type type);

        // The "var" attribute.
        QString key() const;
        void setKey(const QString &key);

        QString label() const;
        void setLabel(const QString &label);

        QString description() const;
        void setDescription(const QString &description);

        bool isRequired() const;
        void setRequired(bool required);

        QVariant value() const;
        void setValue(const QVariant &value);

        // (label, value) pairs; read and written only for ListSingle and ListMulti fields.
        QList<std::pair<QString, QString>> options() const;
        void setOptions(const QList<std::pair<QString, QString>> &options);

        // Width and height of the media element; (-1, -1) when not given.
        QSize mediaSize() const;
        QSize &mediaSize();
        void setMediaSize(const QSize &size);

        QList<MediaSource> mediaSources() const;
        QList<MediaSource> &mediaSources();
        void setMediaSources(const QList<MediaSource> &sources);

        // The media members in the older form; setMedia() replaces both the size and the sources.
        Media media() const;
        void setMedia(const Media &media);

        // Reads one "field" element; the result always holds a field. A single-valued field
        // without a "value" child holds an empty (not a null) string: the value is set, only
        // empty, and typed forms keep it.
        static std::optional<Field> fromDom(const QDomElement &element);
        // Writes the "field" element. The "value" children of a field read and not changed
        // since (neither its type nor its value) are written as they were read, so that the
        // form leaves as it came (a boolean received as "1" stays "1"); other fields' values as
        // their type writes them (a boolean as "true" or "false").
        void toXml(QXmlStreamWriter *writer) const;

        bool operator==(const Field &other) const;
        bool operator!=(const Field &other) const { return !(*this == other); }

    private:
        friend class KorviDataFormFieldPrivate;
        QSharedDataPointer<KorviDataFormFieldPrivate> d;
    };

    KorviDataForm(Type type = None, const QList<Field> &fields = {}, const QString &title = {},
                  const QString &instructions = {});
    // The typed form's toDataForm().
    KorviDataForm(const KorviDataFormBase &typedForm);
    KorviDataForm(const KorviDataForm &);
    KorviDataForm(KorviDataForm &&) noexcept;
    ~KorviDataForm();
    KorviDataForm &operator=(const KorviDataForm &);
    KorviDataForm &operator=(KorviDataForm &&) noexcept;

    Type type() const;
    void setType(Type type);

    QString title() const;
    void setTitle(const QString &title);

    QString instructions() const;
    void setInstructions(const QString &instructions);

    QList<Field> fields() const;
    QList<Field> &fields();
    const QList<Field> &constFields() const;
    void setFields(const QList<Field> &fields);
    void appendField(Field &&field);

    // The first field with exactly this key, or nothing.
    std::optional<Field> field(QStringView key) const;
    // The value of the first field with exactly this key, or nothing.
    std::optional<QVariant> fieldValue(QStringView key) const;

    // The text of the first Hidden field keyed "FORM_TYPE"; a null string when there is none.
    QString formType() const;

    // True for a form of type None, which writes nothing.
    bool isNull() const;

    // Reads an "x" element; its fields are appended to the ones already held. A form type that is
    // not known leaves the form unchanged.
    void parse(const QDomElement &element);
    void toXml(QXmlStreamWriter *writer) const;

private:
    QSharedDataPointer<KorviDataFormPrivate> d;
};

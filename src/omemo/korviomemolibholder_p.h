// SPDX-License-Identifier: LGPL-2.1-or-later
#pragma once

// Owners of libomemo-c objects: each releases its object with the library's function for that
// kind when it goes out of scope.

#include <key_helper.h>
#include <session_builder.h>
#include <session_cipher.h>
#include <signal_protocol.h>

#include <QByteArray>

#include <utility>

namespace Korvi::Omemo::Private {

template<typename T> void unrefObject(T *object)
{
    signal_type_unref(reinterpret_cast<signal_type_base *>(object));
}

// Holds one libomemo-c object and releases it with `Release`.
template<typename T, void (*Release)(T *)> class OmemoLibHolder
{
public:
    OmemoLibHolder() = default;
    explicit OmemoLibHolder(T *object)
        : m_object(object)
    { }
    OmemoLibHolder(const OmemoLibHolder &) = delete;
    OmemoLibHolder &operator=(const OmemoLibHolder &) = delete;
    OmemoLibHolder(OmemoLibHolder &&other) noexcept
        : m_object(std::exchange(other.m_object, nullptr))
    { }
    OmemoLibHolder &operator=(OmemoLibHolder &&other) noexcept
    {
        reset(std::exchange(other.m_object, nullptr));
        return *this;
    }
    ~OmemoLibHolder() { reset(); }

    T *get() const { return m_object; }
    T *operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    // For the libomemo-c functions that hand out a new object: releases the held one first.
    T **ptrRef()
    {
        reset();
        return &m_object;
    }
    // Gives up ownership.
    T *release() { return std::exchange(m_object, nullptr); }
    void reset(T *object = nullptr)
    {
        if (m_object) {
            Release(m_object);
        }
        m_object = object;
    }

private:
    T *m_object = nullptr;
};

// Buffers of public data.
using BufferHolder = OmemoLibHolder<signal_buffer, signal_buffer_free>;
// Buffers with private key material: zeroed when freed.
using SecretBufferHolder = OmemoLibHolder<signal_buffer, signal_buffer_bzero_free>;
// Reference-counted objects: key pairs, keys, signed pre keys, pre keys, messages.
template<typename T> using RefHolder = OmemoLibHolder<T, unrefObject<T>>;
using PreKeyListHolder = OmemoLibHolder<signal_protocol_key_helper_pre_key_list_node,
                                        signal_protocol_key_helper_key_list_free>;
using SessionCipherHolder = OmemoLibHolder<session_cipher, session_cipher_free>;
using SessionBuilderHolder = OmemoLibHolder<session_builder, session_builder_free>;

// The bytes of a buffer (a copy; empty for a null buffer).
inline QByteArray bufferBytes(const signal_buffer *buffer)
{
    if (!buffer) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char *>(signal_buffer_const_data(buffer)),
                      qsizetype(signal_buffer_len(buffer)));
}

// A new buffer holding a copy of the bytes; null when it cannot be made.
inline signal_buffer *bufferFrom(const QByteArray &bytes)
{
    return signal_buffer_create(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                size_t(bytes.size()));
}

} // namespace Korvi::Omemo::Private

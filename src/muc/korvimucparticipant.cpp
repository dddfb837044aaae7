// SPDX-License-Identifier: LGPL-2.1-or-later
#include "korvimucparticipant.h"

#include "korvimucroomdata_p.h"

using Korvi::Private::MucParticipantData;

// A participant is a thin handle that shares ownership of one occupant record, and its accessors
// read that record at the time of the call. They dereference the pointer unchecked, so it must not
// be null.
KorviMucParticipant::KorviMucParticipant(std::shared_ptr<MucParticipantData> data)
    : d(std::move(data))
{ }

QBindable<QString> KorviMucParticipant::nickname() const
{
    return Korvi::Private::readOnlyBindable(d->nickname);
}

QBindable<QString> KorviMucParticipant::jid() const
{
    return Korvi::Private::readOnlyBindable(d->jid);
}

QBindable<Korvi::Muc::Role> KorviMucParticipant::role() const
{
    return Korvi::Private::readOnlyBindable(d->role);
}

QBindable<Korvi::Muc::Affiliation> KorviMucParticipant::affiliation() const
{
    return Korvi::Private::readOnlyBindable(d->affiliation);
}

// Returns a plain string rather than a bindable, so a caller has to ask again to see a later
// change.
QString KorviMucParticipant::occupantId() const
{
    // Not trusted before the room says it gives occupant ids.
    if (!d->occupantIds || d->occupantIds->supported != true) {
        // Empty whenever supported is anything but true, even if the record already holds an id.
        return {};
    }
    return d->occupantId;
}

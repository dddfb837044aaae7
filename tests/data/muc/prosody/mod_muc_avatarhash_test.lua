-- SPDX-License-Identifier: LGPL-2.1-or-later
-- Test module of the Korvi test suite, loaded on a MUC component beside mod_vcard_muc: it
-- advertises the room avatar's SHA-1 also in the standard "muc#roominfo_avatarhash" field, which
-- mod_vcard_muc names only in a field of its own. Rooms whose name starts with "upper" advertise
-- the hash in upper case, rooms starting with "wrong" a hash that matches no photo.
local jid_split = require "util.jid".split;

module:hook("muc-disco#info", function(event)
	local hash = event.formdata["{http://modules.prosody.im/mod_vcard_muc}avatar#sha1"];
	if not hash or hash == "" then
		return;
	end
	local node = jid_split(event.room.jid);
	if node:match("^upper") then
		hash = hash:upper();
	elseif node:match("^wrong") then
		hash = string.rep("0", 40);
	end
	table.insert(event.form, { name = "muc#roominfo_avatarhash", type = "text-multi" });
	event.formdata["muc#roominfo_avatarhash"] = hash;
end, -10);

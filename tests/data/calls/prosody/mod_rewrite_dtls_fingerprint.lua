-- Test module: a man in the middle that replaces the DTLS fingerprint of the Jingle
-- session-accepts passing through for sessions whose id starts with "mitm-", so that the caller
-- expects a certificate the callee does not have.
local forged = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";

local function rewrite(event)
	local stanza = event.stanza;
	if stanza.attr.type ~= "set" then return; end
	local jingle = stanza:get_child("jingle", "urn:xmpp:jingle:1");
	if not jingle or jingle.attr.action ~= "session-accept" then return; end
	if not (jingle.attr.sid or ""):match("^mitm%-") then return; end
	for content in jingle:childtags("content") do
		local transport = content:get_child("transport", "urn:xmpp:jingle:transports:ice-udp:1");
		local fingerprint = transport and transport:get_child("fingerprint", "urn:xmpp:jingle:apps:dtls:0");
		if fingerprint then
			for i = #fingerprint, 1, -1 do
				if type(fingerprint[i]) == "string" then table.remove(fingerprint, i); end
			end
			fingerprint:text(forged);
		end
	end
end

module:hook("pre-iq/full", rewrite, 100);

-- SPDX-License-Identifier: LGPL-2.1-or-later
-- Announces account moving (XEP-0283) in the server's disco#info, as a server that supports it
-- does; Prosody itself has no module for it.
module:add_feature("urn:xmpp:moved:1");

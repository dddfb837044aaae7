-- Lets the pubsub component take items without payload, as the allowed and banned nodes of a MIX
-- channel hold them (the item id is the JID), so that such nodes can stand in for a channel's.
-- Items are kept in memory: the component's archive storage cannot store them.
local cache = require "util.cache";
local pubsub = module:depends("pubsub");
local xmlns_pubsub = "http://jabber.org/protocol/pubsub";

local config = pubsub.get_service().config;
config.itemcheck = function (item)
	return item.attr.xmlns == xmlns_pubsub and item.name == "item" and #item.tags <= 1;
end
config.itemstore = function (node_config)
	return cache.new(tonumber(node_config["max_items"]) or 256);
end

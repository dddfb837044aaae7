# Reads XML documents the way expat-based peers such as Prosody do: with namespace processing.
# Input on stdin: a JSON list of documents, each Base64. Output on stdout: a JSON list with, per
# document, "error" (null when it is well-formed and namespace-well-formed) and "elements", every
# element in document order with its depth (0 for the root), namespace, local name, attributes
# ("{namespace}name" for a namespaced one) and its own text.
import base64
import json
import sys
import xml.parsers.expat


# Prosody's separator: a character that XML text cannot hold, so that no URI contains it.
SEPARATOR = "\x01"


def split(name):
    uri, _, local = name.rpartition(SEPARATOR)
    return uri, local


def read(document):
    parser = xml.parsers.expat.ParserCreate(namespace_separator=SEPARATOR)
    elements = []
    open_elements = []

    def start(name, attributes):
        uri, local = split(name)
        named = {}
        for key, value in attributes.items():
            attribute_uri, attribute_local = split(key)
            named["{%s}%s" % (attribute_uri, attribute_local) if attribute_uri else key] = value
        element = {"depth": len(open_elements), "xmlns": uri, "name": local,
                   "attributes": named, "text": ""}
        elements.append(element)
        open_elements.append(element)

    def end(name):
        open_elements.pop()

    def text(data):
        if open_elements:
            open_elements[-1]["text"] += data

    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = text
    try:
        parser.Parse(document, True)
    except xml.parsers.expat.ExpatError as error:
        return {"error": str(error), "elements": elements}
    return {"error": None, "elements": elements}


documents = json.load(sys.stdin)
json.dump([read(base64.b64decode(document)) for document in documents], sys.stdout)

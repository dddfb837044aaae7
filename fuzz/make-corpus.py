#!/usr/bin/python3
# Seeds the corpora of fuzz/corpus/<harness>/ from the test fixtures: the recorded session of
# tests/data/logging/session, the XML files of tests/data, and the XML, URIs, date-times, JIDs and
# Base64 texts written as string literals in the tests. Run it with Debian's python3 (it reads
# XML with expat through xml.etree); files already in a corpus stay, new seeds are added under
# the SHA-1 of their content, as libFuzzer names them. With --faults only the inputs of faults
# found before are added (after `run-fuzzers.sh --grow` or a merge has minimised a corpus, they
# stay in it this way).
import hashlib
import pathlib
import re
import sys
import xml.etree.ElementTree as ET

ROOT = pathlib.Path(__file__).resolve().parent.parent
CORPUS = ROOT / "fuzz" / "corpus"
FAULTS_ONLY = "--faults" in sys.argv[1:]
STREAM_NS = "http://etherx.jabber.org/streams"
XML_NS = "http://www.w3.org/XML/1998/namespace"


def add(harness, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    folder = CORPUS / harness
    folder.mkdir(parents=True, exist_ok=True)
    (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def split_name(name):
    if name.startswith("{"):
        ns, local = name[1:].split("}", 1)
        return ns, local
    return "", name


def escape(text, quote=False):
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    if quote:
        text = text.replace("'", "&apos;").replace("\n", "&#10;").replace("\t", "&#9;")
    return text


def serialize(element, parent_ns=None):
    """The element as XMPP writes it: a default namespace declared where it changes."""
    ns, local = split_name(element.tag)
    out = ["<", local]
    if ns != parent_ns:
        out.append(" xmlns='%s'" % escape(ns, True))
    prefixes = {}
    for name, value in element.attrib.items():
        attr_ns, attr_local = split_name(name)
        if attr_ns == XML_NS:
            out.append(" xml:%s='%s'" % (attr_local, escape(value, True)))
        elif attr_ns:
            prefix = prefixes.setdefault(attr_ns, "p%d" % len(prefixes))
            out.append(" %s:%s='%s'" % (prefix, attr_local, escape(value, True)))
        else:
            out.append(" %s='%s'" % (attr_local, escape(value, True)))
    for attr_ns, prefix in prefixes.items():
        out.append(" xmlns:%s='%s'" % (prefix, escape(attr_ns, True)))
    out.append(">")
    if element.text:
        out.append(escape(element.text))
    for child in element:
        out.append(serialize(child, ns))
        if child.tail:
            out.append(escape(child.tail))
    out.append("</%s>" % local)
    return "".join(out)


STANZAS = {"message", "presence", "iq"}
seen_elements = set()


# The harnesses that read one kind of element from the stream, by (namespace, local name); an
# empty local name takes every element of the namespace.
ELEMENT_HARNESSES = {
    ("jabber:x:data", "x"): "dataforms",
    ("http://jabber.org/protocol/disco#info", "query"): "capabilities",
    ("jabber:iq:rpc", ""): "rpc",
    ("urn:xmpp:sasl:2", ""): "sasl2",
    ("urn:xmpp:bind:0", ""): "sasl2",
    ("urn:xmpp:fast:0", ""): "sasl2",
}


def add_tree(root, top_namespace="jabber:client"):
    """Every stanza of the tree to the stanza and message corpora, every element to the element
    corpus and to the corpus of the harness of its kind."""
    for element in root.iter():
        ns, local = split_name(element.tag)
        if local in STANZAS and ns in ("jabber:client", ""):
            if ns == "":
                element.tag = "{jabber:client}" + local
            stanza = serialize(element, "jabber:client")
            add("stanza", stanza)
            if local == "message":
                add("messages", b"\0" + stanza.encode())
        for key in ((ns, local), (ns, "")):
            if key in ELEMENT_HARNESSES:
                add(ELEMENT_HARNESSES[key], serialize(element, top_namespace))
        if local in ("fixtures", "root") or local in STANZAS:
            continue
        text = serialize(element, top_namespace)
        if local not in seen_elements or len(text) < 2000:
            seen_elements.add(local)
            add("elements", text)


def parse_fragment(text):
    """The elements of an XML text that may hold several, or nothing when it is not XML."""
    try:
        return list(ET.fromstring("<root xmlns='jabber:client' xmlns:stream='%s'>%s</root>"
                                  % (STREAM_NS, text)))
    except ET.ParseError:
        return None


def session_seeds():
    header_end = re.compile(r"^<\?xml[^>]*\?>\s*<stream:stream[^>]*>", re.S)
    stream = []
    for path in sorted((ROOT / "tests/data/logging/session").glob("*-received.xml")):
        text = path.read_text()
        text = header_end.sub("", text)
        stream.append(text)
        add("stream", b"\0\0" + text.encode())
        elements = parse_fragment(text.replace("</stream:stream>", ""))
        for element in elements or []:
            add_tree(element)
    whole = "".join(stream).encode()
    add("stream", b"\0\0" + whole)
    # The same stream in small pieces of 1, 7 and 100 bytes, under small limits.
    add("stream", bytes([1, 0, 0]) + whole)
    add("stream", bytes([2, 6, 99, 5]) + whole)
    add("stream", bytes([1, 2, 10]) + whole)
    # Fed from inside the reader's own slots, with and without dropping the reader.
    add("stream", bytes([2, 6, 99, 32]) + whole)
    add("stream", bytes([1, 0, 48]) + whole)
    # Passed on from the received text, whole and in small pieces.
    add("stream", bytes([0, 64]) + whole)
    add("stream", bytes([2, 6, 99, 64]) + whole)
    for path in sorted((ROOT / "tests/data/xml").glob("*.xml")):
        add("stream", bytes([0, 64]) + header_end.sub("", path.read_text()).encode())


def fixture_seeds():
    for path in sorted((ROOT / "tests/data").rglob("*.xml")):
        if "logging" in path.parts or "layout" in path.parts:
            continue
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError:
            continue
        add_tree(root)
        if split_name(root.tag)[1] in STANZAS:
            add("stream", b"\0\0" + serialize(root, "jabber:client").encode())


LITERAL = re.compile(r'(?:u8|u|L)?"((?:[^"\\\n]|\\.)*)"(?:_s|_L1)?')
ADJACENT = re.compile(r'((?:(?:u8|u|L)?"(?:[^"\\\n]|\\.)*"(?:_s|_L1)?\s*)+)')


def unescape(text):
    return (text.replace('\\"', '"').replace("\\n", "\n").replace("\\t", "\t")
            .replace("\\r", "\r").replace("\\\\", "\\"))


def literal_seeds():
    for path in sorted((ROOT / "tests").rglob("*.cpp")):
        source = path.read_text(errors="replace")
        for match in ADJACENT.finditer(source):
            text = "".join(unescape(m.group(1)) for m in LITERAL.finditer(match.group(1)))
            if "\\u" in text or "\\x" in text:
                continue
            stripped = text.strip()
            if stripped.startswith("xmpp:"):
                add("elements", stripped)
            elif re.fullmatch(r"\d{4}-\d\d-\d\dT[0-9:.]+(Z|[+-]\d\d:\d\d)?", stripped):
                add("utils", b"\0" + stripped.encode())
                add("utils", b"\1" + stripped.encode())
            elif re.fullmatch(r"[^@/\s]+@[^@/\s]+(/.*)?", stripped):
                add("utils", b"\4" + stripped.encode())
            elif len(stripped) >= 8 and re.fullmatch(r"[A-Za-z0-9+/]+={0,2}", stripped):
                add("utils", b"\3" + stripped.encode())
            if stripped.startswith("<") and stripped.endswith(">"):
                elements = parse_fragment(stripped)
                if elements:
                    for element in elements:
                        add_tree(element)
                    add("utils", b"\5" + stripped.encode())
                    add("utils", b"\x0b" + stripped.encode())


def sasl_seeds():
    # Client side: each mechanism, the genuine server throughout, then with a forged step.
    for case in range(12):
        for tail in (b"\0" * 24, b"\0\x01" * 12, b"\0\0\x02" * 8):
            add("sasl", bytes([1, case, 0, 0, 0]) + b"nonce-suffix-and-salt" + tail)
    # Server side.
    for mechanism in range(3):
        add("sasl", bytes([0, mechanism, 0, 0]) + b"cnonce12" + b"\1" * 8)


def fault_seeds():
    """Inputs of faults found before the harnesses existed, so that each stays covered."""
    smuggled = ("urn:a&quot;/&gt;&lt;/message&gt;&lt;message to=&quot;victim@example.org&quot;"
                "&gt;&lt;body&gt;hi&lt;/body&gt;")
    stanzas = [
        "<message to='a@example.org'><x xmlns:p='%s' p:a='1'/></message>" % smuggled,
        "<message to='a@example.org'><x xmlns='%s'/></message>" % smuggled,
        "<message><foo xmlns='urn:foo' a='1'><bar/></foo></message>",
        "<message xmlns:p='urn:p'><foo xmlns='urn:foo' p:a='1'/></message>",
        "<message><x xmlns=''><y/></x></message>",
        "<iq type='error' id='e1'><error xmlns='jabber:client' type='cancel'>"
        "<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
        "<presence><idle xmlns='urn:xmpp:idle:1' since='2024-01-02T03:04:05+01:00'/></presence>",
    ]
    for stanza in stanzas:
        add("stanza", stanza)
        add("stream", b"\0\0" + stanza.encode())
    add("elements", "<foo xmlns='urn:foo' a='1'><bar xmlns='urn:bar'/></foo>")
    for uri in ("xmpp:a@example.org?message;body=p%41ss", "xmpp:a@example.org?message;body=50%25",
                "xmpp:a@example.org?;a;b", "xmpp:a@example.org?message;=x;body=y",
                "xmpp:////a@example.org", "xmpp://a@b"):
        add("elements", uri)
    # Invalid UTF-8, also split between reads; names that are not XML names; many attributes.
    add("stream", b"\x01\x10\0<message><body>a\xff\xfeb\xc0\xafc</body></message>")
    add("stream", b"\x01\x00\0<message><body>\xc3\xa9\xe2\x82</body></message>")
    add("stream", b"\0\0<message a$b='1' c@d='2' e`f='3'/>")
    add("stream", b"\0\0<message><x\x7f xmlns='urn:x'/></message>")
    add("stream", b"\0\0<message " + b" ".join(b"a%d=''" % i for i in range(300)) + b"/>")
    # Carriage returns between and inside stanzas, read with the reader dropped between them
    # (bit 16), also fed from slots and passed on (32, 64), in pieces that end between CR and LF.
    returns = (b"<presence/>\r\n<presence a='x\ry'/>\r\r\r\n<message><body>a\r\nb\rc</body>"
               b"</message>\r\n\r<presence/>")
    for selector in (16, 16 | 32 | 64):
        add("stream", bytes([3, 11, 0, 4, selector]) + returns)
        add("stream", bytes([0, selector]) + returns)
    # Attribute names of the newer name rule that expat refuses; the stream namespace declared
    # below the stanza in other spellings; passed on from the received text.
    for name in ("\u3400", "\u08a0", "\U00010000", "a\u2070"):
        add("stream", b"\0\x40" + ("<message><x xmlns='urn:x' %s='1'/></message>" % name).encode())
    for stanza in ("<message><body xmlns='jabber:cl&#105;ent'>hi</body></message>",
                   "<message><body xmlns='jabber:s&#x65;rver'>hi</body></message>",
                   "<message xmlns:c='jabber:client'><c:body>hi</c:body></message>",
                   "<message><x xmlns='urn:x'><y xmlns:c='jabber:client'><c:z/></y></x></message>"):
        add("stream", b"\0\x40" + stanza.encode())
    add("utils", b"\x002024-01-02T03:04:05Z")
    # Found by the harnesses: incomplete crypto offers only, OMEMO keys out of order, URIs that
    # end in empty items.
    add("elements", "<encryption xmlns='urn:xmpp:jingle:apps:rtp:1' required='1'>"
                    "<crypto tag='1' crypto-suite='AES_CM_128_HMAC_SHA1_32'/>"
                    "<crypto tag='2' key-params='inline:abc'/></encryption>")
    add("elements", "<encrypted xmlns='urn:xmpp:omemo:2'><header sid='27183'>"
                    "<keys jid='juliet@capulet.lit'><key rid='12321'/>"
                    "<key rid='31415' kex='true'>AQI=</key></keys></header>"
                    "<payload>AQ==</payload></encrypted>")
    for uri in ("xmpp:host?trust-messa;;;;;;;;;r t;;", "xmpp:zoom@m@m1c?;"):
        add("elements", uri)
    for path in sorted((ROOT / "tests/data/utils/uris").glob("*.txt")):
        add("elements", path.read_text().strip())
    # What is read is what is written: a Jingle value that would add an SDP line, a trickle offer
    # without candidates, negative OMEMO IDs, envelopes of one JID, an unknown MIX action.
    add("elements", "<content xmlns='urn:xmpp:jingle:1' creator='initiator' name='a'>"
                    "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'>"
                    "<payload-type id='0' name='PCMU' clockrate='8000'/></description>"
                    "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='ab&#13;&#10;"
                    "a=candidate:9 1 udp 1 203.0.113.66 9 typ host' pwd='p'/></content>")
    add("sdp", "m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=ice-ufrag:8hhy\r\n"
               "a=ice-pwd:asd88fgpdd777uzjYhagZg\r\na=fingerprint:sha-256 "
               "B7:8B:7E:CF:9B:F3:7D:2A:15:5F:E2:4E:54:3E:8D:AF:9A:51:A3:0A:F2:8F:6A:4B:A9:6D:D8:5B:"
               "9A:E8:E1:E6\r\na=setup:actpass\r\n")
    add("sdp", "m=audio 9 RTP/AVP 0\r\na=ice-ufrag:ab\rcd\r\na=setup:act pass\r\n")
    add("elements", "<devices xmlns='urn:xmpp:omemo:2'><device id='-5'/><device id='7'/></devices>")
    add("elements", "<bundle xmlns='urn:xmpp:omemo:2'><spk id='-5'>AA==</spk><ik>AA==</ik>"
                    "<spks>AA==</spks><prekeys><pk id='-1'>AQ==</pk><pk id='2'>Ag==</pk></prekeys>"
                    "</bundle>")
    add("elements", "<encrypted xmlns='urn:xmpp:omemo:2'><header sid='1'><keys jid='a@example.org'>"
                    "<key rid='1'>AQ==</key><key rid='2'>Ag==</key><key rid='3'>Aw==</key></keys>"
                    "</header></encrypted>")
    add("stanza", "<iq type='set' id='m1' from='coven@mix.example.org'>"
                  "<frobnicate xmlns='urn:xmpp:mix:core:1'><nick>x</nick></frobnicate></iq>")
    # STUN datagrams for the codec: invalid UTF-8 in a long USERNAME, an ERROR-CODE of class
    # 255, both ICE roles.
    def stun(message_type, attributes):
        return (message_type.to_bytes(2, "big") + len(attributes).to_bytes(2, "big")
                + bytes.fromhex("2112a442") + bytes(range(1, 13)) + attributes)

    def attribute(code, value):
        return (code.to_bytes(2, "big") + len(value).to_bytes(2, "big") + value
                + bytes(-len(value) % 4))
    add("stun", b"\0" + stun(0x0001, attribute(0x0006, b"\xff" * 22950)))
    add("stun", b"\0" + stun(0x0111, attribute(0x0009, b"\0\0\xff\xffPhrase")))
    add("stun", b"\0" + stun(0x0001, attribute(0x802A, b"12345678") + attribute(0x8029, b"87654321")))


def roundtrip_seeds():
    """Values that did not survive one hop: carriage returns in text, a form value without text,
    booleans received as "1", names that expat refuses, SDP values with a lone carriage return,
    long reason phrases, envelopes and roster groups out of order."""
    returns = ("<message id='r1'><body>a&#13;b&#13;&#10;c</body><subject>s&#13;</subject>"
               "<thread parent='p&#13;'>t&#13;</thread><spoiler xmlns='urn:xmpp:spoiler:0'>h&#13;"
               "</spoiler><x xmlns='urn:x'>y&#13;z<w a='&#13;'>&#13;</w></x></message>")
    add("stanza", returns)
    add("messages", b"\0" + returns.encode())
    add("elements", "<x xmlns='urn:x'>y&#13;z<![CDATA[ ]]>&#13;<w>v&#13;</w></x>")
    for name in ("\u3400", "a\u2070", "\U00010000"):
        add("messages", b"\1" + ("<content xmlns='urn:xmpp:sce:1'><body xmlns='jabber:client'>"
                                 "a&#13;b</body><x xmlns='urn:x' %s='1' b='2'>t<y %s='3'/></x>"
                                 "</content>" % (name, name)).encode())
    add("dataforms", "<message><x xmlns='jabber:x:data' type='form'><field var='FORM_TYPE' "
                     "type='hidden'><value>http://jabber.org/protocol/pubsub#node_config</value>"
                     "</field><field var='pubsub#title' type='text-single'><value><![CDATA[]]>"
                     "</value></field><field var='pubsub#description'/><field var='pubsub#type'>"
                     "<value/></field><field var='t'><value>a&#13;b</value></field>"
                     "<field var='b' type='boolean'><value>1</value></field></x></message>")
    add("dataforms", "<x xmlns='jabber:x:data' type='submit'><title>t&#13;</title>"
                     "<field var='FORM_TYPE' type='hidden'><value>"
                     "http://jabber.org/protocol/muc#roomconfig</value></field>"
                     "<field var='muc#roomconfig_roomname'><value><![CDATA[]]></value></field>"
                     "<field var='muc#roomconfig_roomdesc' type='text-single'/></x>")
    add("capabilities", "<iq type='result' id='c1'><query xmlns='http://jabber.org/protocol/"
                        "disco#info'><identity category='client' type='pc'/><feature var='urn:a'/>"
                        "<x xmlns='jabber:x:data' type='result'><field var='FORM_TYPE' "
                        "type='hidden'><value>urn:x</value></field><field var='b' type='boolean'>"
                        "<value>1</value></field><field var='t'><value>a&#13;b</value></field>"
                        "<field var='e'/></x></query></iq>")
    add("rpc", "<value><struct><member><name>n&#13;</name><value><string> &#13; </string></value>"
               "</member><member><name>s</name><value><string>a&#13;b</string></value></member>"
               "</struct></value>")
    add("rpc", "<value><array><data><value><string>&#13;</string></value><value>x&#13;</value>"
               "</data></array></value>")
    add("sasl2", "<failure xmlns='urn:xmpp:sasl:2'><aborted xmlns='urn:ietf:params:xml:ns:"
                 "xmpp-sasl'/><text>a&#13;b</text></failure>")
    add("sasl2", "<authenticate xmlns='urn:xmpp:sasl:2' mechanism='PLAIN'><initial-response>"
                 "AGEAYg==</initial-response><user-agent id='d4565fa7-4d72-4749-b3d3-740edbf87770'>"
                 "<software>a&#13;b</software><device>c&#13;</device></user-agent></authenticate>")
    add("elements", "<content xmlns='urn:xmpp:jingle:1' creator='initiator' name='a'>"
                    "<description xmlns='urn:xmpp:jingle:apps:rtp:1' media='audio'/>"
                    "<transport xmlns='urn:xmpp:jingle:transports:ice-udp:1' ufrag='ab&#13;cd' "
                    "pwd='p'/></content>")
    add("sdp", "m=audio 9 RTP/AVP 0\r\na=setup:active\ra=ice-pwd:chosen\r\n")
    # The same faults without carriage returns, which the writers' check finds first.
    add("dataforms", "<x xmlns='jabber:x:data' type='form'><field var='FORM_TYPE' type='hidden'>"
                     "<value>http://jabber.org/protocol/pubsub#node_config</value></field>"
                     "<field var='pubsub#title'><value/></field></x>")
    add("capabilities", "<query xmlns='http://jabber.org/protocol/disco#info'><identity "
                        "category='client' type='pc'/><x xmlns='jabber:x:data' type='result'>"
                        "<field var='FORM_TYPE' type='hidden'><value>urn:x</value></field>"
                        "<field var='b' type='boolean'><value>1</value></field></x></query>")
    add("messages", b"\1" + "<content xmlns='urn:xmpp:sce:1'><x xmlns='urn:x' \u3400='1' b='2'/>"
                            "</content>".encode())
    add("elements", "<item xmlns='jabber:iq:roster' jid='a@example.org'><group>c</group>"
                    "<group>a</group><group>b</group><group>e</group><group>d</group></item>")
    add("elements", "<encrypted xmlns='urn:xmpp:omemo:2'><header sid='1'><keys jid='a@example.org'>"
                    "<key rid='3'>Aw==</key><key rid='1'>AQ==</key><key rid='2'>Ag==</key>"
                    "<key rid='1'>BA==</key></keys></header></encrypted>")

    def stun(attributes):
        return (bytes.fromhex("0111") + len(attributes).to_bytes(2, "big") + bytes.fromhex("2112a442")
                + bytes(range(1, 13)) + attributes)

    def error_code(phrase):
        value = b"\0\0\x04\x01" + phrase
        return (bytes.fromhex("0009") + len(value).to_bytes(2, "big") + value
                + bytes(-len(value) % 4))
    add("stun", b"\0" + stun(error_code(b"x" * 200)))
    add("stun", b"\0" + stun(error_code(b"\xff" * 800)))
    add("stun", b"\0" + stun(error_code("\u00e9".encode() * 300)))


def sdp_seeds():
    for path in sorted((ROOT / "tests" / "data" / "jingle").glob("*.sdp")):
        add("sdp", path.read_bytes())
    for text in ("m=audio 9 RTP/AVP 0 128\r\n", "m=audio 9 RTP/AVP 352\r\n",
                 "m=audio 9 RTP/AVP 96\r\na=rtpmap:352 opus/48000\r\n",
                 "m=audio 9 RTP/AVP 0\r\na=candidate:1 1 udp 1 192.0.2.1 65536 typ host\r\n",
                 "m=audio 9 RTP/AVP 0\r\nm=video 9 RTP/AVP 96\r\n",
                 "a=fmtp:111 minptime=10\r\nm=audio 9 RTP/AVP 111\r\n",
                 "m=audio 9 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000 extra\r\n",
                 "m=audio 9 RTP/AVP 96\r\na=rtpmap:96 L16/44100/200\r\n",
                 "m=audio 9 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                 "a=fmtp:101 0-15,66\r\n",
                 "m=audio 9 RTP/AVP 96\r\na=fmtp:96 \tz=1;\x01=2\r\n",
                 "m=audio 9 RTP/AVP\na=candidate:10 1 UDP 505413887 192.0.2.1 50090 typ relay "
                 "raddr 192.0.2.2 rport 43262\n"):
        add("sdp", text)


def muc_session_seeds():
    """The recorded room session in windows of four stanzas (as many as fuzz_stanza reads), so
    that the harness's room is joined before the rest arrives."""
    root = ET.parse(ROOT / "tests/data/muc/signal-room-session.xml").getroot()
    stanzas = [serialize(element, "jabber:client") for element in root]
    for start in range(0, len(stanzas)):
        add("stanza", "".join(stanzas[start:start + 4]))


def stun_seeds():
    """The RFC 5769 vectors and datagrams of coturn and aioice, for each target of fuzz_stun: the
    first byte chooses the codec (0), a TURN allocation (1) or an ICE component (2), and options."""
    datagrams = []
    lines = [line.strip() for line in (ROOT / "tests/data/ice/rfc5769.txt").read_text().splitlines()
             if line.strip() and not line.startswith("#")]
    datagrams += [bytes.fromhex(value) for value in lines[1::2]]
    for line in (ROOT / "tests/data/ice/captured.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            datagrams.append(bytes.fromhex(line.split()[2]))
    for datagram in datagrams:
        add("stun", b"\0" + datagram)
        add("stun", b"\3" + datagram)
        # The TURN allocation connecting, answered with the pending request's id.
        add("stun", b"\4" + datagram[:8] + bytes(12) + datagram[20:])
        # The component, with the datagram signed and answering its check.
        add("stun", b"\x08" + datagram[:8] + bytes(12) + datagram[20:])
        add("stun", b"\x1a" + datagram[:8] + bytes(12) + datagram[20:])
    # A whole allocation: the 401, then the success, then relayed data.
    by_name = {line.split()[1]: bytes.fromhex(line.split()[2])
               for line in (ROOT / "tests/data/ice/captured.txt").read_text().splitlines()
               if line and not line.startswith("#")}
    zeroed = [by_name[name][:8] + bytes(12) + by_name[name][20:]
              for name in ("allocate-401", "allocate-success")]
    add("stun", b"\4" + b"\xff".join(zeroed + [by_name["channel-data"]]))


def main():
    fault_seeds()
    roundtrip_seeds()
    sdp_seeds()
    muc_session_seeds()
    if FAULTS_ONLY:
        return
    session_seeds()
    fixture_seeds()
    literal_seeds()
    sasl_seeds()
    stun_seeds()
    for number in ("0", "-1", "255", "127", "4294967296", "+12", " 7 ", "1e3", "0x10"):
        add("utils", b"\2" + number.encode())
    for harness in sorted(p.name for p in CORPUS.iterdir()):
        print(harness, len(list((CORPUS / harness).iterdir())), file=sys.stderr)


if __name__ == "__main__":
    main()

// The UPnP side's text routines: HTTP heads and bodies, XML element text, URLs and
// the requests we send. Pure functions over the bytes a device sent.
#include <algorithm>
#include <charconv>
#include <vector>

#include "quillmere_network/port_map_upnp.hpp"
#include "port_map/text.hpp"

namespace quillmere_network::port_map::upnp {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

using text::equals_ignoring_case;
using text::is_space;
using text::parse_unsigned;
using text::trim;

// Only a header value equal to "chunked", ignoring case, counts; a list of several codings does
// not.
bool is_chunked(std::string_view head) {
  auto te = header(head, "transfer-encoding");
  return te && equals_ignoring_case(*te, "chunked");
}

}  // namespace

IoError SoapError::into_io() const {
  // A UPnP code becomes an IoError reading, for example, "UPnP error 718"; an IoError is returned
  // as it is.
  if (auto* code = std::get_if<std::uint16_t>(&error)) return IoError::other("UPnP error " + std::to_string(*code));
  return std::get<IoError>(error);
}

// Copies well-formed UTF-8 and puts one U+FFFD in place of each bad lead byte or broken sequence.
// For example "A\xC3(" becomes "A", U+FFFD, "(". The '(' is not a continuation byte, so it ends
// the sequence and is read again as ASCII.
std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int need = 0;
    // Narrowing only the second byte rules out overlong forms (E0, F0), surrogates (ED) and code
    // points past U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte; later ones are 80..BF
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;  // no surrogates
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool valid = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n || b[j] < lo || b[j] > hi) {
        valid = false;
        break;
      }
      // Only the first continuation byte has the narrowed range; the rest take 80..BF.
      lo = 0x80, hi = 0xBF;
    }
    // A broken sequence is replaced as one character; the byte that broke it starts anew.
    if (valid) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    i = j;
  }
  return out;
}

std::optional<std::string> header(std::string_view head, std::string_view name) {
  std::optional<std::string> found;
  text::for_each_line(head, [&](std::string_view line) {
    const auto colon = line.find(':');
    // The name is matched case-insensitively up to the first colon; lines without a colon, such as
    // the status line, are skipped. The first match wins.
    if (colon == std::string_view::npos || !equals_ignoring_case(trim(line.substr(0, colon)), name)) return true;
    found = std::string(trim(line.substr(colon + 1)));
    return false;
  });
  return found;
}

// Finds the first tag whose name, after dropping any prefix up to the last ':', equals name
// exactly. It returns the trimmed text up to the next "</", so "<u:errorCode> 718 </u:errorCode>"
// gives "718". Attributes stay in the compared markup, so a tag carrying attributes does not
// match.
std::optional<std::string> tag(std::string_view xml, std::string_view name) {
  std::string_view rest = xml;
  for (;;) {
    const auto open = rest.find('<');
    if (open == std::string_view::npos) return std::nullopt;
    rest = rest.substr(open + 1);
    const auto close = rest.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view markup = rest.substr(0, close);
    rest = rest.substr(close + 1);
    if (const auto colon = markup.rfind(':'); colon != std::string_view::npos) markup = markup.substr(colon + 1);
    if (markup != name) continue;
    const auto end = rest.find("</");
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim(rest.substr(0, end)));
  }
}

// Joins the chunks' data. It stops at a zero-size chunk, at an unparsable size line, or at a chunk
// longer than the remaining bytes, and drops that chunk. For example "4\r\nWiki\r\n0\r\n\r\n"
// gives "Wiki".
std::string dechunk(std::string_view body) {
  std::string out;
  for (;;) {
    const auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::string_view size_line = body.substr(0, eol);
    size_line = trim(size_line.substr(0, size_line.find(';')));  // drop chunk extensions
    const auto size = parse_unsigned<std::uint64_t>(size_line, 16);
    body = body.substr(eol + 2);
    if (!size || *size == 0 || *size > body.size()) break;
    out.append(body.substr(0, *size));
    body = body.substr(*size);
    while (body.starts_with("\r\n")) body.remove_prefix(2);
  }
  return out;
}

// Once the head's end is found, later pieces are only appended. Until then, each search restarts
// three bytes before the previous end: after 100 scanned bytes it starts at 97.
void ResponseScanner::add(std::string_view piece) {
  bytes_.append(piece);
  if (body_start_) return;
  // The blank line may straddle the previous piece's end.
  const std::size_t from = scanned_ >= kBlankLine.size() - 1 ? scanned_ - (kBlankLine.size() - 1) : 0;
  scanned_ = bytes_.size();
  const auto pos = bytes_.find(kBlankLine, from);
  if (pos == std::string::npos) return;
  body_start_ = pos + kBlankLine.size();
  const std::string head = decode_lossy(std::string_view(bytes_).substr(0, pos));
  // A Content-Length that does not parse leaves no length, so completion then rests on chunking or
  // on the server closing.
  if (auto length = header(head, "content-length")) content_length_ = parse_unsigned<std::uint64_t>(*length);
  chunked_ = is_chunked(head);
}

// Content-Length takes precedence over chunking. Without either, the message is never complete
// here, and reading ends only when the server closes.
bool ResponseScanner::complete() const {
  if (!body_start_) return false;
  const std::size_t body = bytes_.size() - *body_start_;
  if (content_length_) return body >= *content_length_;
  if (chunked_) return body >= 5 && std::string_view(bytes_).ends_with("0\r\n\r\n");
  return false;
}

// One-shot check on a whole buffer, using the same rules as the incremental scanner.
bool complete(std::string_view bytes) {
  ResponseScanner scanner;
  scanner.add(bytes);
  return scanner.complete();
}

// Splits the head at the first blank line and takes the status from its second word. The body is
// dechunked when the head says chunked, then decoded; Content-Length is not used to trim it.
IoResult<HttpResponse> parse_response(std::string_view bytes) {
  const auto pos = bytes.find(kBlankLine);
  if (pos == std::string_view::npos) return quillmere_base::fail(IoError::other("truncated HTTP response"));
  const std::string head = decode_lossy(bytes.substr(0, pos));
  const std::string_view raw_body = bytes.substr(pos + kBlankLine.size());

  // The status is the head's second word.
  std::string_view words = head;
  std::optional<std::uint16_t> status;
  for (int index = 0; index < 2; ++index) {
    while (!words.empty() && is_space(words.front())) words.remove_prefix(1);
    const auto end = std::find_if(words.begin(), words.end(), is_space) - words.begin();
    // "HTTP/1.1 200 OK" yields 200; a missing or non-numeric second word leaves status empty and
    // fails below.
    if (index == 1 && end > 0) status = parse_unsigned<std::uint16_t>(words.substr(0, end));
    words = words.substr(end);
  }
  if (!status) return quillmere_base::fail(IoError::other("bad HTTP status line"));

  HttpResponse response;
  response.status = *status;
  response.body = decode_lossy(is_chunked(head) ? std::string_view(dechunk(raw_body)) : raw_body);
  return response;
}

IoResult<UrlParts> url_parts(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return quillmere_base::fail(IoError::other("not an http URL: " + std::string(url)));
  std::string_view rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  UrlParts parts;
  parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view authority = rest.substr(0, slash);

  std::string_view port_text;
  if (authority.starts_with('[')) {  // IPv6 literal
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return quillmere_base::fail(IoError::other("invalid socket address"));
    parts.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return quillmere_base::fail(IoError::other("invalid socket address"));
    if (!after.empty()) port_text = after.substr(1);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    parts.host = std::string(authority.substr(0, colon));
    port_text = authority.substr(colon + 1);
  } else {
    parts.host = std::string(authority);
  }
  // A trailing colon with no digits is an error; from_chars also rejects signs and values over
  // 65535.
  if (!port_text.empty() || authority.ends_with(':')) {
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
      return quillmere_base::fail(IoError::other("invalid port value"));
    }
    parts.port = port;
  }
  return parts;
}

std::string search_request(std::string_view search_target) {
  // The SSDP multicast address and MX wait are fixed in the text; only the search target varies.
  std::string r = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ";
  r += search_target;
  r += "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n";
  return r;
}

std::string description_request(const SocketAddressV4& address, std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + address.to_string() + "\r\nConnection: close\r\n\r\n";
}

// Builds the envelope first so that Content-Length can be the exact byte size of the body.
std::string soap_request(const Igd& igd, std::string_view action, std::string_view arguments) {
  std::string body = "<?xml version=\"1.0\"?>";
  body += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  body += "<u:" + std::string(action) + " xmlns:u=\"" + std::string(igd.service_type) + "\">";
  body += arguments;
  body += "</u:" + std::string(action) + "></s:Body></s:Envelope>";

  std::string r = "POST " + igd.control_path + " HTTP/1.1\r\n";
  r += "Host: " + igd.control_address.to_string() + "\r\n";
  r += "Content-Type: text/xml; charset=\"utf-8\"\r\n";
  r += "SOAPAction: \"" + std::string(igd.service_type) + "#" + std::string(action) + "\"\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

// The protocol is always UDP, the remote host is empty and the mapping is enabled.
std::string add_port_mapping_arguments(std::uint16_t external_port, Ipv4 internal_client,
                                       std::uint16_t internal_port, std::uint32_t lease_seconds) {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(external_port) +
         "</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>" + std::to_string(internal_port) +
         "</NewInternalPort><NewInternalClient>" + internal_client.to_string() +
         "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>Quillmere"
         "</NewPortMappingDescription><NewLeaseDuration>" +
         std::to_string(lease_seconds) + "</NewLeaseDuration>";
}

std::string delete_port_mapping_arguments(std::uint16_t external_port) {
  return "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(external_port) +
         "</NewExternalPort><NewProtocol>UDP</NewProtocol>";
}

// Splits the description at each "<service>"; the first piece is the text before any service.
// kServiceTypes is walked in its own order, so its earlier types win over document order. An
// absolute controlURL is returned for separate resolution, and a relative one gets a leading '/'.
IoResult<ControlTarget> control_target(std::string_view description_body) {
  std::vector<std::string_view> pieces;
  constexpr std::string_view kService = "<service>";
  for (std::string_view rest = description_body;;) {
    const auto at = rest.find(kService);
    pieces.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + kService.size());
  }
  for (std::string_view service_type : kServiceTypes) {
    for (std::string_view piece : pieces) {
      // tag returns trimmed text, so surrounding blanks in serviceType don't prevent an exact
      // match.
      if (tag(piece, "serviceType") != service_type) continue;
      auto url = tag(piece, "controlURL");
      if (!url) return quillmere_base::fail(IoError::other("service without controlURL"));
      ControlTarget target{service_type, std::nullopt, {}};
      if (url->starts_with("http://")) {
        target.absolute = std::move(*url);
      } else if (url->starts_with('/')) {
        target.path = std::move(*url);
      } else {
        target.path = "/" + *url;
      }
      return target;
    }
  }
  return quillmere_base::fail(IoError::other("no WAN connection service"));
}

}  // namespace quillmere_network::port_map::upnp

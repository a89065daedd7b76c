#pragma once
// What the sharing folder knows of HTML's names: the part each attribute plays for a reader,
// and the void elements. One table for the text passes and the reader's check.

#include <string_view>
#include <vector>

namespace orbel::desktop::sharing {

enum class AttributeRole {
  // Identity, layout and presentation words: no address, nothing shown.
  Inert,
  // One address that HTML, SVG or MathML defines (href, src, action, ...): relative references
  // count as well.
  Address,
  // Addresses split at blanks (ping, archive, attributionsrc, ...).
  AddressList,
  // srcset and imagesrcset: candidates of an address and descriptors.
  Srcset,
  // The HTML of an inner document.
  Srcdoc,
  // CSS declarations.
  Style,
  // Text a reader sees (alt, title, value, placeholder, label, aria-*, ...).
  Shown,
  // Anything else: whatever it holds that reads as an address may be one.
  Other,
};

// The role of an attribute by its name, in any letter case; a prefix ("xlink:href",
// "xml:base") is passed over, so the local name decides.
AttributeRole attribute_role(std::string_view name);

// Whether an attribute names an address (or a list of them) as HTML, SVG or MathML define it:
// the attributes the link pass rewrites.
inline bool is_address_attribute_name(std::string_view name) {
  const AttributeRole role = attribute_role(name);
  return role == AttributeRole::Address || role == AttributeRole::AddressList ||
         role == AttributeRole::Srcset;
}

// The addresses an attribute's value names, split as its role splits them (one address without
// its blanks, blank-separated addresses, srcset candidates); none for other roles. Views into
// `value`.
std::vector<std::string_view> attribute_addresses(std::string_view name, std::string_view value);

// Whether an element, by its name in any letter case, loads what its href (or xlink:href) names
// as the page is shown rather than follows it when asked: SVG's image, use, feImage and script.
// A <link>'s href depends on its link types: link_types_load.
bool href_loads_on(std::string_view element);
// Whether a <link> with the link types `rel` (blank-separated tokens in any letter case, references
// read) loads its href: stylesheet, icon, preload, manifest, ..., and dns-prefetch and preconnect,
// which reach its host as the page loads. Every token but the few that only name a related page
// (canonical, alternate, author, next, ...) loads; a link without a token loads nothing.
bool link_types_load(std::string_view rel);

// The HTML elements without content or end tag (br, img, ...), by name in any letter case.
bool is_void_element(std::string_view name);

}  // namespace orbel::desktop::sharing

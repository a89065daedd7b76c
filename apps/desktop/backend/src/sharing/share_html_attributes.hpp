#pragma once
// What the sharing folder knows of HTML's names: the part each attribute plays for a reader,
// and the void elements. One table for the text passes and the reader's check.

#include <string_view>
#include <vector>

namespace orbel::desktop::sharing {

enum class AttributeRole {
  // Identity, layout and presentation words: no address, nothing shown.
  Inert,
  // One address that HTML, SVG or MathML defines (href, src, action, ...), relative ones too.
  Address,
  // Addresses split at blanks.
  AddressList,
  // Candidates of an address and descriptors.
  Srcset,
  // The HTML of an inner document.
  Srcdoc,
  // CSS declarations.
  Style,
  // Text a reader sees (alt, title, aria-*, ...).
  Shown,
  // Anything else: whatever it holds that reads as an address may be one.
  Other,
};

// The role of an attribute by its name, in any letter case; a prefix ("xlink:href",
// "xml:base") is passed over, so the local name decides.
AttributeRole attribute_role(std::string_view name);

// The attributes the link pass rewrites: Address, AddressList and Srcset.
inline bool is_address_attribute_name(std::string_view name) {
  const AttributeRole role = attribute_role(name);
  return role == AttributeRole::Address || role == AttributeRole::AddressList ||
         role == AttributeRole::Srcset;
}

// The addresses an attribute's value names by its role, as views into it.
std::vector<std::string_view> attribute_addresses(std::string_view name, std::string_view value);

// Whether an element (any letter case) loads what its href or xlink:href names as the page is
// shown rather than follows it when asked: SVG's image, use, feImage and script. A <link>'s
// depends on its link types.
bool href_loads_on(std::string_view element);
// Whether a <link> with the link types `rel` (blank-separated, any letter case, references read)
// loads its href: every type loads but those that only name a related page (canonical, author,
// ...), dns-prefetch and preconnect reaching its host too; no type, nothing.
bool link_types_load(std::string_view rel);

// The HTML elements without content or end tag (br, img, ...), by name in any letter case.
bool is_void_element(std::string_view name);

}  // namespace orbel::desktop::sharing

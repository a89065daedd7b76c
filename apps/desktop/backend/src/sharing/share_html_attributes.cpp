/*
 * Sorts HTML attribute and element names by looking them up, lowered to ASCII lower case, in
 * blank-separated word lists. attribute_role is the base: attribute_addresses lets its answer
 * decide how a value is split into addresses. Nothing here keeps state, and the addresses returned
 * are views that stay valid only as long as the caller's value does.
 */
#include "sharing/share_html_attributes.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "sharing/share_characters.hpp"
#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing {
namespace {

using enum AttributeRole;

// The attributes of each role by local name; the unnamed are Other. "base" is xml:base, "itemid"
// microdata's address of an item.
constexpr std::pair<AttributeRole, std::string_view> kAttributes[] = {
    {Inert,
     "accept align bgcolor border cellpadding cellspacing charset class color cols colspan cx cy "
     "d datetime dir face for headers height hidden id lang name nowrap points r rel role rows "
     "rowspan rx ry scope size sizes slot span start tabindex target transform type valign "
     "viewbox width x x1 x2 y y1 y2"},
    {Address,
     "action altimg background base cite classid codebase data definitionurl dynsrc formaction "
     "href icon itemid longdesc lowsrc manifest poster src usemap"},
    {AddressList, "archive attributionsrc itemtype ping profile"},
    {Srcset, "imagesrcset srcset"},
    {Srcdoc, "srcdoc"},
    {Style, "style"},
    {Shown, "abbr alt alttext download label placeholder prompt standby summary title value"},
};

// Link types with which a <link> names a related page or its author and loads nothing (an
// "alternate stylesheet" is a stylesheet).
constexpr std::string_view kNamingLinkTypes =
    "alternate appendix archives author bookmark canonical chapter contents copyright edituri "
    "external first glossary help index last license me next nofollow noopener noreferrer opener "
    "pingback prev previous privacy-policy section shortlink start subsection tag "
    "terms-of-service top up";

constexpr std::string_view kVoidElements =
    "area base br col embed hr img input link meta param source track wbr";

}  // namespace

AttributeRole attribute_role(std::string_view name) {
  // In "xlink:href" the last colon is at 5, so 6 characters go and "href" is left.
  name.remove_prefix(name.rfind(':') + 1);  // none: npos + 1 is 0
  const std::string local = lowered_ascii(name);
  // Tested by prefix ahead of the table, so that aria- names need no entries of their own.
  if (local.starts_with("aria-")) return Shown;
  // The first row that holds the name wins, so a name belongs in one row only.
  for (const auto& [role, names] : kAttributes) {
    if (is_word_of(names, local)) return role;
  }
  return Other;
}

std::vector<std::string_view> attribute_addresses(std::string_view name, std::string_view value) {
  switch (attribute_role(name)) {
    case Address:
      // Gives one entry even for a blank value; that entry is then empty.
      return {trim_html_space(value)};
    case AddressList:
      return html_words(value);
    case Srcset: {
      std::vector<std::string_view> addresses;
      for (const SrcsetCandidate& candidate : srcset_candidates(value)) {
        // The candidate holds a range within the value, which is turned into a view here; the
        // descriptors are left out.
        addresses.push_back(range_text(value, candidate.address));
      }
      return addresses;
    }
    // An empty answer does not mean that the value is free of addresses: Style, Srcdoc and Other
    // end up here too, and their text has to be examined in another way.
    default:
      return {};
  }
}

bool href_loads_on(std::string_view element) {
  return is_word_of("image use feimage script", lowered_ascii(element));
}

bool link_types_load(std::string_view rel) {
  // One word outside the list is enough. "author next" loads nothing, while "alternate stylesheet"
  // loads because of its second word. An unknown word counts as loading, and an empty `rel` has no
  // words and gives false.
  return std::ranges::any_of(html_words(rel), [](std::string_view token) {
    return !is_word_of(kNamingLinkTypes, lowered_ascii(token));
  });
}

bool is_void_element(std::string_view name) {
  return is_word_of(kVoidElements, lowered_ascii(name));
}

}  // namespace orbel::desktop::sharing

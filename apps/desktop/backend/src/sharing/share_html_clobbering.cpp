/*
 * Tells whether an element's id or name would hide a property of `document` or of a form, by
 * looking the value up as one whole word in a fixed, blank-separated table. The answer depends on
 * the value alone, and it is only as complete as the table: a property that is not listed is
 * reported as harmless to name an element after, so a newly found one has to be added there.
 */
#include "sharing/share_html_clobbering.hpp"

#include "sharing/share_characters.hpp"

namespace orbel::desktop::sharing {
namespace {

// Made once with headless Chromium 156 through tests/sharing/share_browser.cjs (its clobbering
// finding), on a plain and on a secure page holding, for each name up the prototype chains of
// window, document and a form, an <a id>, <b id>, <a name>, <img name> and <form name>, and an
// <img id> and <img name> in a form: the names one of them stood in for, the document's and a
// form's. None stands in for a property of window, which named access there does not shadow;
// those of EventTarget.prototype and Object.prototype, which it may shadow, are here as the
// document's. Sorted by bytes.
constexpr std::string_view kPropertyNames =
    "ATTRIBUTE_NODE CDATA_SECTION_NODE COMMENT_NODE DOCUMENT_FRAGMENT_NODE DOCUMENT_NODE "
    "DOCUMENT_POSITION_CONTAINED_BY DOCUMENT_POSITION_CONTAINS DOCUMENT_POSITION_DISCONNECTED "
    "DOCUMENT_POSITION_FOLLOWING DOCUMENT_POSITION_IMPLEMENTATION_SPECIFIC "
    "DOCUMENT_POSITION_PRECEDING DOCUMENT_TYPE_NODE ELEMENT_NODE ENTITY_NODE "
    "ENTITY_REFERENCE_NODE NOTATION_NODE PROCESSING_INSTRUCTION_NODE TEXT_NODE URL "
    "__defineGetter__ __defineSetter__ __lookupGetter__ __lookupSetter__ __proto__ acceptCharset "
    "accessKey action activeElement activeViewTransition addEventListener adoptNode "
    "adoptedStyleSheets after alinkColor all anchors animate append appendChild applets "
    "ariaActionsElements ariaActiveDescendantElement ariaAtomic ariaAutoComplete ariaBrailleLabel "
    "ariaBrailleRoleDescription ariaBusy ariaChecked ariaColCount ariaColIndex ariaColIndexText "
    "ariaColSpan ariaControlsElements ariaCurrent ariaDescribedByElements ariaDescription "
    "ariaDetailsElements ariaDisabled ariaErrorMessageElements ariaExpanded ariaFlowToElements "
    "ariaHasPopup ariaHidden ariaInvalid ariaKeyShortcuts ariaLabel ariaLabelledByElements "
    "ariaLevel ariaLive ariaModal ariaMultiLine ariaMultiSelectable ariaNotify ariaOrientation "
    "ariaPlaceholder ariaPosInSet ariaPressed ariaReadOnly ariaRelevant ariaRequired "
    "ariaRoleDescription ariaRowCount ariaRowIndex ariaRowIndexText ariaRowSpan ariaSelected "
    "ariaSetSize ariaSort ariaValueMax ariaValueMin ariaValueNow ariaValueText assignedSlot "
    "attachInternals attachShadow attributeStyleMap attributes autocapitalize autocomplete "
    "autocorrect autofocus baseURI before bgColor blur body browsingTopics captureEvents "
    "caretPositionFromPoint caretRangeFromPoint characterSet charset checkValidity "
    "checkVisibility childElementCount childNodes children classList className clear click "
    "clientHeight clientLeft clientTop clientWidth cloneNode close closest "
    "compareDocumentPosition compatMode computedStyleMap constructor contains contentEditable "
    "contentType cookie createAttribute createAttributeNS createCDATASection createComment "
    "createDocumentFragment createElement createElementNS createEvent createExpression "
    "createNSResolver createNodeIterator createProcessingInstruction createRange createTextNode "
    "createTreeWalker currentCSSZoom currentScript customElementRegistry dataset defaultView "
    "designMode dir dispatchEvent doctype documentElement documentURI domain draggable "
    "editContext elementFromPoint elementTiming elements elementsFromPoint embeds encoding "
    "enctype enterKeyHint evaluate execCommand exitFullscreen exitPictureInPicture "
    "exitPointerLock featurePolicy fgColor firstChild firstElementChild focus focusGroup "
    "focusGroupStart fonts forms fragmentDirective fullscreen fullscreenElement fullscreenEnabled "
    "getAnimations getAttribute getAttributeNS getAttributeNames getAttributeNode "
    "getAttributeNodeNS getBoundingClientRect getClientRects getElementById "
    "getElementsByClassName getElementsByName getElementsByTagName getElementsByTagNameNS getHTML "
    "getRootNode getSelection hasAttribute hasAttributeNS hasAttributes hasChildNodes hasFocus "
    "hasOwnProperty hasPointerCapture hasPrivateToken hasRedemptionRecord hasStorageAccess "
    "hasUnpartitionedCookieAccess head hidden hidePopover id images implementation importNode "
    "inert innerHTML innerText inputEncoding inputMode insertAdjacentElement insertAdjacentHTML "
    "insertAdjacentText insertBefore isConnected isContentEditable isDefaultNamespace isEqualNode "
    "isPrototypeOf isSameNode lang lastChild lastElementChild lastModified length linkColor links "
    "localName lookupNamespaceURI lookupPrefix matches method moveBefore name namespaceURI "
    "nextElementSibling nextSibling noValidate nodeName nodeType nodeValue nonce normalize "
    "offsetHeight offsetLeft offsetParent offsetTop offsetWidth onabort onanimationcancel "
    "onanimationend onanimationiteration onanimationstart onauxclick onbeforecopy onbeforecut "
    "onbeforeinput onbeforematch onbeforepaste onbeforetoggle onbeforexrselect onblur oncancel "
    "oncanplay oncanplaythrough onchange onclick onclose oncommand "
    "oncontentvisibilityautostatechange oncontextlost oncontextmenu oncontextrestored oncopy "
    "oncuechange oncut ondblclick ondrag ondragend ondragenter ondragleave ondragover ondragstart "
    "ondrop ondurationchange onemptied onended onerror onfocus onformdata onfreeze "
    "onfullscreenchange onfullscreenerror ongotpointercapture oninput oninvalid onkeydown "
    "onkeypress onkeyup onload onloadeddata onloadedmetadata onloadstart onlostpointercapture "
    "onmousedown onmouseenter onmouseleave onmousemove onmouseout onmouseover onmouseup "
    "onmousewheel onpaste onpause onplay onplaying onpointercancel onpointerdown onpointerenter "
    "onpointerleave onpointerlockchange onpointerlockerror onpointermove onpointerout "
    "onpointerover onpointerrawupdate onpointerup onprerenderingchange onprogress onratechange "
    "onreadystatechange onreset onresize onresume onscroll onscrollend onscrollsnapchange "
    "onscrollsnapchanging onsearch onsecuritypolicyviolation onseeked onseeking onselect "
    "onselectionchange onselectstart onslotchange onstalled onsubmit onsuspend ontimeupdate "
    "ontoggle ontransitioncancel ontransitionend ontransitionrun ontransitionstart "
    "onvisibilitychange onvolumechange onwaiting onwebkitanimationend onwebkitanimationiteration "
    "onwebkitanimationstart onwebkitfullscreenchange onwebkitfullscreenerror "
    "onwebkittransitionend onwheel open outerHTML outerText ownerDocument parentElement "
    "parentNode part pictureInPictureElement pictureInPictureEnabled plugins pointerLockElement "
    "popover prefix prepend prerendering previousElementSibling previousSibling "
    "propertyIsEnumerable pseudo queryCommandEnabled queryCommandIndeterm queryCommandState "
    "queryCommandSupported queryCommandValue querySelector querySelectorAll readyState referrer "
    "rel relList releaseEvents releasePointerCapture remove removeAttribute removeAttributeNS "
    "removeAttributeNode removeChild removeEventListener replaceChild replaceChildren replaceWith "
    "reportValidity requestFullscreen requestPointerLock requestStorageAccess requestSubmit reset "
    "role rootElement scripts scroll scrollBy scrollHeight scrollIntoView scrollIntoViewIfNeeded "
    "scrollLeft scrollTo scrollTop scrollWidth scrollingElement setAttribute setAttributeNS "
    "setAttributeNode setAttributeNodeNS setHTML setHTMLUnsafe setPointerCapture shadowRoot "
    "showPopover slot spellcheck startViewTransition style styleSheets submit tabIndex tagName "
    "target textContent timeline title toLocaleString toString toggleAttribute togglePopover "
    "translate valueOf virtualKeyboardPolicy visibilityState vlinkColor wasDiscarded "
    "webkitCancelFullScreen webkitCurrentFullScreenElement webkitExitFullscreen "
    "webkitFullscreenElement webkitFullscreenEnabled webkitHidden webkitIsFullScreen "
    "webkitMatchesSelector webkitRequestFullScreen webkitRequestFullscreen webkitVisibilityState "
    "when write writeln writingSuggestions xmlEncoding xmlStandalone xmlVersion";

}  // namespace

// The value is not lowered first, unlike in the attribute lookups, because script property names
// depend on letter case: the table holds "innerHTML", and a lowered "innerhtml" would miss it. For
// the same reason "cookie" is found and "Cookie" is not. Whole words count, so "forms" matches
// while "form", which is merely the beginning of an entry, does not. A caller has to resolve
// character references beforehand, since an encoded spelling would not equal the entry that the
// browser ends up with.
bool is_clobbering_name(std::string_view value) { return is_word_of(kPropertyNames, value); }

}  // namespace orbel::desktop::sharing

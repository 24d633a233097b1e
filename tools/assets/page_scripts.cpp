/*
 * Parses a page with Gumbo and walks the tree for script elements without a src. The tree is owned
 * by inline_scripts and freed when it returns. text_of therefore copies each script's text out of
 * it.
 */
#include "page_scripts.hpp"

#include <gumbo.h>

#include <memory>

namespace tools {
namespace {

// Gumbo keeps the children in a union, so node must be a document, element or template; a text
// node has none there.
const GumboVector& children_of(const GumboNode& node) {
  return node.type == GUMBO_NODE_DOCUMENT ? node.v.document.children : node.v.element.children;
}

const GumboNode& child(const GumboVector& children, unsigned i) {
  return *static_cast<const GumboNode*>(children.data[i]);
}

// A script's text is its text children joined, as the DOM's child text content is.
std::string text_of(const GumboNode& script) {
  std::string out;
  const auto& children = script.v.element.children;
  for (unsigned i = 0; i < children.length; ++i) {
    const auto& c = child(children, i);
    if (c.type == GUMBO_NODE_TEXT || c.type == GUMBO_NODE_WHITESPACE || c.type == GUMBO_NODE_CDATA)
      out += c.v.text.text;
  }
  return out;
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
  const auto destroy = [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); };
  const std::unique_ptr<GumboOutput, decltype(destroy)> parsed(
      gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size()), destroy);
  std::vector<std::string> out;
  // Depth first in document order, with a stack of its own: a page may nest deeply.
  std::vector<const GumboNode*> pending = {parsed->document};
  while (!pending.empty()) {
    const GumboNode& node = *pending.back();
    pending.pop_back();
    if (node.type != GUMBO_NODE_DOCUMENT && node.type != GUMBO_NODE_ELEMENT && node.type != GUMBO_NODE_TEMPLATE)
      continue;
    if (node.type != GUMBO_NODE_DOCUMENT && node.v.element.tag == GUMBO_TAG_SCRIPT) {
      // gumbo_get_attribute gives null for a missing attribute; an empty src is still found, so
      // that script is left out.
      if (!gumbo_get_attribute(&node.v.element.attributes, "src")) out.push_back(text_of(node));
      continue;
    }
    const auto& children = children_of(node);
    // Pushed last to first, so the first child is popped next: a, b, c go on as c, b, a.
    for (unsigned i = children.length; i > 0; --i) pending.push_back(&child(children, i - 1));
  }
  return out;
}

}  // namespace tools

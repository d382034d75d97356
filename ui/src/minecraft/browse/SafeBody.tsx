// A project's description as the providers publish it, rendered so that
// nothing in it can run, load or navigate: markdown through the markdown
// renderer with its raw HTML skipped, links reduced to their text and
// pictures left out; HTML parsed into a syntax tree (never into the page's
// document, whose security policy would see every handler and style it
// holds) and rebuilt as React elements from an allow-list of tags, with no
// attribute at all. No text of a body ever reaches innerHTML.

import type { ElementContent, RootContent } from "hast";
import { fromHtml } from "hast-util-from-html";
import { createElement, type ReactNode } from "react";
import Markdown from "react-markdown";
import remarkGfm from "remark-gfm";

/** The tags an HTML body keeps; all of them lose every attribute. */
export const HTML_TAGS: ReadonlySet<string> = new Set([
  "p", "br", "h1", "h2", "h3", "h4", "h5", "h6", "strong", "b", "em", "i", "ul", "ol", "li", "blockquote",
  "code", "pre", "hr", "table", "thead", "tbody", "tr", "th", "td", "del", "s", "span", "div",
]);

// Elements dropped together with everything inside them: their content is
// code, a document of its own or a control, never text of the description.
const DROPPED: ReadonlySet<string> = new Set([
  "script", "style", "template", "noscript", "iframe", "frame", "frameset", "object", "embed", "applet", "svg",
  "math", "textarea", "select", "option", "input", "button", "title", "head", "img", "picture", "video", "audio",
  "source", "track", "canvas", "map", "area", "link", "meta", "base", "param", "portal", "dialog",
]);

const VOID: ReadonlySet<string> = new Set(["br", "hr"]);
// Text between the parts of a table is layout whitespace, not content.
const TABLE_PARTS: ReadonlySet<string> = new Set(["table", "thead", "tbody", "tfoot", "tr"]);

/** The markdown renderer's elements a body keeps; a link keeps its text, a picture is left out. */
const MARKDOWN_ELEMENTS = [
  "p", "br", "h1", "h2", "h3", "h4", "h5", "h6", "strong", "em", "del", "ul", "ol", "li", "blockquote", "code", "pre",
  "hr", "table", "thead", "tbody", "tr", "th", "td", "input",
];

// Depth beyond which an HTML body's nesting is flattened into its text.
const MAX_DEPTH = 64;

function textOf(node: RootContent | ElementContent): string {
  if (node.type === "text") return node.value;
  if (node.type === "element") return node.children.map(textOf).join("");
  return "";
}

function rebuild(node: RootContent | ElementContent, depth: number, key: string, parent: string): ReactNode {
  if (node.type === "text") {
    if (TABLE_PARTS.has(parent) && node.value.trim() === "") return null;
    return node.value;
  }
  if (node.type !== "element") return null;
  const tag = node.tagName.toLowerCase();
  if (DROPPED.has(tag)) return null;
  if (VOID.has(tag)) return createElement(tag, { key });
  const children: ReactNode[] = [];
  node.children.forEach((child, i) => {
    const built = depth >= MAX_DEPTH ? textOf(child) : rebuild(child, depth + 1, `${key}.${i}`, tag);
    if (built !== null && built !== "") children.push(built);
  });
  if (!HTML_TAGS.has(tag)) return children.length ? createElement("span", { key }, ...children) : null;
  return createElement(tag, { key }, ...children);
}

/** The HTML body's allowed elements as React nodes; only tags and text are read from it. */
export function sanitizedHtml(html: string): ReactNode[] {
  const tree = fromHtml(html, { fragment: true });
  const out: ReactNode[] = [];
  tree.children.forEach((child, i) => {
    const built = rebuild(child, 0, String(i), "");
    if (built !== null && built !== "") out.push(built);
  });
  return out;
}

export function SafeBody({ body, format, fallback }: { body: string; format: "markdown" | "html"; fallback: string }) {
  if (body.trim() === "") return <div className="cb-body"><p>{fallback}</p></div>;
  if (format === "html") return <div className="cb-body">{sanitizedHtml(body)}</div>;
  return (
    <div className="cb-body">
      <Markdown
        remarkPlugins={[remarkGfm]}
        skipHtml
        allowedElements={MARKDOWN_ELEMENTS}
        unwrapDisallowed
        components={{
          // A task list's box shows its state and takes no input.
          input: ({ checked }) => <input type="checkbox" checked={checked === true} disabled readOnly />,
          // The renderer's class names (task lists, code languages) are dropped too.
          code: ({ children }) => <code>{children}</code>,
          ul: ({ children }) => <ul>{children}</ul>,
          ol: ({ children }) => <ol>{children}</ol>,
          li: ({ children }) => <li>{children}</li>,
        }}
      >
        {body}
      </Markdown>
    </div>
  );
}

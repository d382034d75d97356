// @vitest-environment jsdom
// The safe body: what survives of markdown and HTML descriptions, and that
// nothing in them can run, load or link.
import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { safeImageUrl } from "./browse";
import { SafeBody } from "./SafeBody";

afterEach(cleanup);

function findings(container: HTMLElement) {
  const extra: string[] = [];
  for (const el of container.querySelectorAll("*")) {
    for (const a of el.attributes) if (!(el.localName === "input" && ["type", "checked", "disabled", "readonly"].includes(a.name))) extra.push(`${el.localName}[${a.name}]`);
  }
  return { tags: [...new Set([...container.querySelectorAll("*")].map((e) => e.localName))].sort(), extra };
}

describe("markdown bodies", () => {
  it("render tables, task lists and strike-through; links become text and pictures go", () => {
    const { container } = render(
      <SafeBody
        format="markdown"
        fallback="none"
        body={"| a | b |\n| - | - |\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n~~gone~~ [site](https://x.example) ![p](https://cdn.modrinth.com/p.png) https://y.example"}
      />,
    );
    const { tags, extra } = findings(container);
    expect(tags).toEqual(["del", "div", "input", "li", "p", "table", "tbody", "td", "th", "thead", "tr", "ul"]);
    expect(extra.filter((e) => !e.startsWith("td[") && !e.startsWith("th["))).toEqual(["div[class]"]);
    expect(container.querySelectorAll("input:checked")).toHaveLength(1);
    expect(container.textContent).toContain("gone site  https://y.example");
  });

  it("drop raw HTML: scripts, handlers and javascript links", () => {
    const { container } = render(
      <SafeBody format="markdown" fallback="none" body={'<script>alert(1)</script>\n\n<img src=x onerror="alert(2)">\n\n[x](javascript:alert(3)) <b onclick="alert(4)">b</b>'} />,
    );
    expect(container.querySelectorAll("script, img, a, b")).toHaveLength(0);
    expect(container.textContent).not.toContain("alert");
  });

  it("fall back to the description when empty", () => {
    const { container } = render(<SafeBody format="markdown" fallback="Short text." body="  " />);
    expect(container.textContent).toBe("Short text.");
  });
});

describe("HTML bodies", () => {
  it("keep only allowed tags, without any attribute, and the text of the rest", () => {
    const { container } = render(
      <SafeBody
        format="html"
        fallback="none"
        body={
          '<h2 id="t" style="color:red">Title</h2><p onclick="x()">Intro <a href="javascript:x()">click</a> <font color="red">red</font></p>' +
          '<script>x()</script><style>p{}</style><img src="http://t.invalid/p.png" onerror="x()"><iframe src="https://e.invalid"></iframe>' +
          '<svg onload="x()"><text>svg text</text></svg><table><tr><td style="background:url(http://t.invalid)">cell</td></tr></table>' +
          "<ul><li>one</li></ul><pre><code>code</code></pre>"
        }
      />,
    );
    const { tags, extra } = findings(container);
    expect(tags).toEqual(["code", "div", "h2", "li", "p", "pre", "span", "table", "tbody", "td", "tr", "ul"]);
    expect(extra).toEqual(["div[class]"]);
    expect(container.textContent).toBe("TitleIntro click redcellonecode");
  });

  it("flattens nesting beyond its depth into text", () => {
    const deep = "<div>".repeat(200) + "deep text" + "</div>".repeat(200);
    const { container } = render(<SafeBody format="html" fallback="none" body={deep} />);
    expect(container.textContent).toBe("deep text");
    expect(container.querySelectorAll("div").length).toBeLessThan(80);
  });
});

describe("pictures", () => {
  it.each([
    ["https://cdn.modrinth.com/data/a/icon.png", true],
    ["https://media.forgecdn.net/avatars/1.png", true],
    ["http://cdn.modrinth.com/data/a/icon.png", false],
    ["https://cdn.modrinth.com:8443/icon.png", false],
    ["https://user@cdn.modrinth.com/icon.png", false],
    ["https://evil.invalid/icon.png", false],
    ["https://cdn.modrinth.com.evil.invalid/icon.png", false],
    ["javascript:alert(1)", false],
    ["data:image/png;base64,AAAA", false],
    ["", false],
  ])("%s shows: %s", (url, shows) => {
    expect(safeImageUrl(url) !== null).toBe(shows);
  });
});

// Elements are made with text nodes only: nothing that came over the broker is ever parsed as HTML.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === "class")
      node.className = value;
    else if (name.startsWith("on"))
      node.addEventListener(name.slice(2), value);
    else if (name === "dataset")
      Object.assign(node.dataset, value);
    else
      node.setAttribute(name, value);
  }
  for (const child of children)
    if (child !== null && child !== undefined)
      node.append(child instanceof Node ? child : String(child));
  return node;
}

export function setText(node, text) {
  if (node.textContent !== text)
    node.textContent = text;
}

export function controllerHash(c) {
  return `#/c/${encodeURIComponent(c.site)}/${encodeURIComponent(c.id)}`;
}

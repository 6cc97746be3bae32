// The pages' one element builder. Outside text always goes in as text nodes
// (textContent), never as markup.
//
//   el("button", {type: "button", class: "x", "aria-label": "…", onclick}, child…)
//
// Keys of `props`, in order of precedence:
//   class          the class attribute ("" leaves it empty)
//   text           the text content
//   dataset        an object whose entries become data-* attributes
//   on<type>       a function: a listener for <type> events
//   a property of the element with a value that is not a string
//                  (hidden, disabled, checked, tabIndex, draggable, …): the property
//   anything else  the attribute; true stands for the empty string
// A value of undefined, null or false leaves its key out. Children may be
// nested arrays; null, undefined and false among them are skipped, anything
// that is not a node becomes a text node.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== "string") node[key] = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

// Looking up items of a view by objectName, through the visual children and
// the content items of controls.
.pragma library

function find(item, name) {
    if (!item) return null
    if (item.objectName === name) return item
    const kids = item.children || []
    let contentSeen = false
    for (let i = 0; i < kids.length; ++i) {
        if (kids[i] === item.contentItem) contentSeen = true
        const hit = find(kids[i], name)
        if (hit) return hit
    }
    if (item.contentItem && !contentSeen) return find(item.contentItem, name)
    return null
}

// How many items under an item have an objectName that starts with a prefix.
function count(item, prefix) {
    if (!item) return 0
    let n = item.objectName.startsWith(prefix) ? 1 : 0
    const kids = item.children || []
    let contentSeen = false
    for (let i = 0; i < kids.length; ++i) {
        if (kids[i] === item.contentItem) contentSeen = true
        n += count(kids[i], prefix)
    }
    if (item.contentItem && !contentSeen) n += count(item.contentItem, prefix)
    return n
}

// Visible on screen: the item and all its ancestors.
function shown(item) {
    for (let i = item; i; i = i.parent)
        if (!i.visible) return false
    return true
}

// Tooltips (the names) of the visible icon buttons under an item.
function tips(item, out) {
    if (!out) out = []
    if (!item) return out
    if (item.tip !== undefined && item.visible && item.tip.length > 0) out.push(item.tip)
    const kids = item.children || []
    for (let i = 0; i < kids.length; ++i) tips(kids[i], out)
    return out
}

// The contrast ratio of two colours (1 to 21; small text needs 4.5).
function contrast(a, b) {
    const lum = (c) => {
        const ch = (v) => v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4)
        return 0.2126 * ch(c.r) + 0.7152 * ch(c.g) + 0.0722 * ch(c.b)
    }
    const la = lum(a), lb = lum(b)
    return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
}

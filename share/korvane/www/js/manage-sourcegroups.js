// The manage-sourcegroups page: server-rendered; the common script (korvane.js) fills in
// the times and runs its forms. Nothing of its own yet.

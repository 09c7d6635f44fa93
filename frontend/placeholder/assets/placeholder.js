// Stand-in until the real front end is built into frontend/dist.
document.body.textContent = document.body.dataset.page;

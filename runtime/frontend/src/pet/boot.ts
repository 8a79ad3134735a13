// The pet window's entry.
const pet = document.getElementById("pet");
if (pet) pet.textContent = "";
